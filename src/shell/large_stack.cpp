/*
 * Runs a function on a new thread with the requested stack size and blocks until it ends,
 * returning pthread failures as text.
 */
#include "shell/large_stack.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace orrisdune::shell {

namespace {

void* trampoline(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

std::string reason(int rc) {
    return std::strerror(rc);
}

} // namespace

tl::expected<void, std::string> run_on_stack(std::size_t stack_bytes, std::function<void()> work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return tl::unexpected(reason(rc));
    // Destroys the attributes on each return path from here on.
    std::unique_ptr<pthread_attr_t, void (*)(pthread_attr_t*)> guard(
        &attr, [](pthread_attr_t* a) { pthread_attr_destroy(a); });
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0)
        return tl::unexpected(reason(rc));
    pthread_t thread;
    // The thread gets a pointer to this call's own parameter, which stays valid because the join
    // below waits for the work to finish.
    if (int rc = pthread_create(&thread, &attr, trampoline, &work); rc != 0)
        return tl::unexpected(reason(rc));
    if (int rc = pthread_join(thread, nullptr); rc != 0)
        return tl::unexpected(reason(rc));
    return {};
}

} // namespace orrisdune::shell
