#pragma once

#include <glib-object.h>

#include <cstddef>
#include <utility>

namespace orrisdune::shell {

// Owns one counted reference to a GLib object and gives it back when it goes.
// Whether the reference is taken over or taken anew is said at the call:
// `adopt` for one the caller was handed (a *_new(), a "transfer full" result),
// `ref` for an object someone else keeps owning. Move-only, so a reference is
// given back exactly once. Never adopt a floating widget: its container owns it.
template <class T, auto Ref, auto Unref> class GRef {
public:
    GRef() = default;
    GRef(std::nullptr_t) {}

    [[nodiscard]] static GRef adopt(T* object) noexcept { return GRef(object); }
    [[nodiscard]] static GRef ref(T* object) {
        return GRef(object ? static_cast<T*>(Ref(object)) : nullptr);
    }

    GRef(GRef&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            GRef old(std::move(*this));
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (object_)
            Unref(object_);
    }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit GRef(T* object) noexcept
        : object_(object) {}

    T* object_ = nullptr;
};

template <class T> using GObjectPtr = GRef<T, g_object_ref, g_object_unref>;

} // namespace orrisdune::shell
