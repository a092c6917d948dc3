#pragma once

namespace orrisdune::shell {

// Follows the desktop's colour-scheme preference from the settings portal and
// mirrors it into GTK's prefer-dark setting, which the web view reports to the page
// as prefers-color-scheme (live, no reload). No portal, or no preference: light.
void follow_color_scheme();

} // namespace orrisdune::shell
