#pragma once

#include <string_view>

namespace orrisdune::shell {

// The script message handler's name: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view bridge_handler_name = "orrisdune";

// Injected at document start, before the page's own script: the frozen
// window.__ORRISDUNE__ object, the URL opener's click script and the alert override.
std::string_view bridge_script();

} // namespace orrisdune::shell
