#pragma once

#include "shell/gobject_ptr.hpp"

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orrisdune::shell {

// Carries work from any thread to the thread that runs one GMainContext, in the
// order it was posted. Answers and events share this one queue, so an answer never
// overtakes the events its command emitted before it.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    static std::shared_ptr<MainQueue> create(GMainContext* context);

    // Safe from any thread; the work runs later on the context's thread, never inline.
    void post(std::function<void()> work);

private:
    explicit MainQueue(GMainContext* context);
    static gboolean drain(gpointer self);

    using ContextRef = GRef<GMainContext, g_main_context_ref, g_main_context_unref>;

    ContextRef context_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool scheduled_ = false;
};

} // namespace orrisdune::shell
