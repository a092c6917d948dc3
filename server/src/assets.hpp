#pragma once

#include <string_view>

namespace gallery {

// The proofing page's style sheet and script, built into the program from server/assets/.
extern const std::string_view gallery_css;
extern const std::string_view gallery_js;

} // namespace gallery
