#pragma once

namespace orrisdune {

// Starts the application and never returns: the process exits with status 0 when
// the window closes, or 101 after a fatal start-up failure.
[[noreturn]] void run();

} // namespace orrisdune
