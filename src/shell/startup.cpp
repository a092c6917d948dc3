/*
 * Assembles the application context on a thread with its own stack size, then runs the application
 * on the calling thread. Either start-up failure goes to standard error and ends the process with
 * 101.
 */
#include "shell/startup.hpp"

#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/large_stack.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace orrisdune {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

} // namespace

void run() {
    std::optional<AssembledContext> assembled;
    // The call waits for the thread, so `assembled` can be captured by reference and read
    // afterwards without a lock.
    auto started =
        shell::run_on_stack(context_stack_bytes, [&] { assembled = assemble_context(); });
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     started.error().c_str());
        std::exit(101);
    }
    if (!assembled || !assembled->failure.empty()) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     assembled ? assembled->failure.c_str() : "no context");
        std::exit(101);
    }
    shell::run_app(std::move(assembled->context));
}

} // namespace orrisdune
