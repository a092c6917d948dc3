#pragma once

#include "shell/page_files.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orrisdune {

struct AppIdentity {
    std::string product_name;
    std::string version;
    std::string description;
    std::string identifier; // reverse-DNS
};

// The main window. Every setting not listed keeps the shell's default: resizable,
// decorated, visible and focused when created, placed by the window manager.
struct WindowConfig {
    std::string label;
    std::string title;
    int width;
    int height;
    std::string page; // path in the embedded table, without the leading "/"
};

// The shell services one window's page may call, as "service.operation" names, and
// the URL patterns (globs) the opener accepts.
struct ServiceGrant {
    std::string window;
    std::vector<std::string> operations;
    std::vector<std::string> opener_urls;

    bool allows(std::string_view service, std::string_view operation) const;
    bool allows_url(std::string_view url) const;
};

struct AppContext {
    AppIdentity identity;
    WindowConfig window;
    ServiceGrant grant;
    std::span<const shell::PageFile> page_files;
    std::span<const unsigned char> window_icon_rgba;
};

// The fixed configuration, checked for consistency; a text says what is wrong.
struct AssembledContext {
    AppContext context;
    std::string failure; // empty when the context is sound
};
AssembledContext assemble_context();

} // namespace orrisdune
