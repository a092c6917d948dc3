#include "shell/main_queue.hpp"

namespace orrisdune::shell {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context) {
    return std::shared_ptr<MainQueue>(new MainQueue(context));
}

MainQueue::MainQueue(GMainContext* context)
    : context_(ContextRef::ref(context)) {}

void MainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        if (scheduled_)
            return;
        scheduled_ = true;
    }
    // An idle source, not g_main_context_invoke: posting from the context's own
    // thread must not run the work inline (a UI-thread command answers from inside
    // the bridge's handler, and the answer must follow the events it queued).
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    g_source_set_callback(source, &MainQueue::drain, keep,
                          [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    g_source_attach(source, context_.get());
}

gboolean MainQueue::drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self.mutex_);
        batch.swap(self.pending_);
        self.scheduled_ = false;
    }
    for (auto& work : batch) {
        work();
        // Release the closure here, on this thread: it may own main-thread objects.
        work = nullptr;
    }
    return G_SOURCE_REMOVE;
}

} // namespace orrisdune::shell
