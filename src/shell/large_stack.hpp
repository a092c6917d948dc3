#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace orrisdune::shell {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. The
// error is the system's reason when the thread cannot be started.
tl::expected<void, std::string> run_on_stack(std::size_t stack_bytes, std::function<void()> work);

} // namespace orrisdune::shell
