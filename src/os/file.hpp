#pragma once

#include <string>

#include "os/fd.hpp"

namespace orrisdune::os {

// Creates `path` and every missing parent with mode 0777 (less the umask); an
// existing directory is fine. Answers 0 or the errno of the failure.
int create_directories(const std::string& path);

// Copies all bytes from `from` to `to` with the kernel's copy facilities (no
// whole-file buffer). Answers 0 or the errno of the failure.
int copy_contents(int from, int to);

} // namespace orrisdune::os
