#pragma once

#include "error.hpp"

#include <optional>
#include <string_view>

namespace orrisdune {

class Runtime;

// The last component of a path, as the logo's part file name: trailing slashes and
// "." steps are ignored; none when the path ends in ".." or is a root.
std::optional<std::string_view> last_path_component(std::string_view path);

// Reads the logo file on the runtime's blocking pool, then uploads it as the
// account's logo.
Result<void> upload_logo(Runtime& runtime, std::string_view server_url, std::string_view api_key,
                         std::string_view logo_path);

} // namespace orrisdune
