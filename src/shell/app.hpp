#pragma once

#include "shell/app_context.hpp"

namespace orrisdune::shell {

// Builds the desktop application from the context and runs its event loop; ends
// the process (status 0 when the window closes, 101 on a fatal failure).
[[noreturn]] void run_app(AppContext context);

} // namespace orrisdune::shell
