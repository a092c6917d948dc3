#pragma once

#include "error.hpp"

#include <string_view>

namespace orrisdune {

class Runtime;

// Reads the logo file on the runtime's blocking pool, then uploads it as the
// account's logo.
Result<void> upload_logo(Runtime& runtime, std::string_view server_url, std::string_view api_key,
                         std::string_view logo_path);

} // namespace orrisdune
