/*
 * Checks the configuration that assemble_context() builds and the limits of the grant inside it.
 * The first test reads the assembled values directly, after making sure that no failure was
 * reported. The other two take the grant out of a fresh context and run tables of calls and URLs
 * through allows() and allows_url(). Refused rows matter as much as allowed ones, since they pin
 * down where the grant ends.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

namespace orrisdune {
namespace {

TEST(AppContext, AssemblesTheFixedConfiguration) {
    const auto assembled = assemble_context();
    ASSERT_EQ(assembled.failure, "");
    const auto& c = assembled.context;
    EXPECT_EQ(c.identity.product_name, "Orrisdune");
    EXPECT_EQ(c.identity.version, "0.1.0");
    EXPECT_EQ(c.identity.description, "Watermark, publish, and manage client proofing galleries "
                                      "without uploading your originals.");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Orrisdune");
    EXPECT_EQ(c.window.width, 800);
    EXPECT_EQ(c.window.height, 600);
    EXPECT_EQ(c.window.page, "index.html");
    // Compared with the label rather than a literal, because a grant naming another window would
    // not fit the window configured here.
    EXPECT_EQ(c.grant.window, c.window.label);
    // At four bytes per RGBA pixel, 4096 bytes hold 1024 pixels.
    EXPECT_EQ(c.window_icon_rgba.size(), 4096u);
}

TEST(ServiceGrant, TheMainWindowMayCallWhatItIsGrantedAndNothingElse) {
    // The context is a temporary that ends with this statement, so the grant is kept as an object
    // of its own.
    const auto grant = assemble_context().context.grant;
    struct Case {
        const char* service;
        const char* operation;
        bool allowed;
    };
    // Permission is per operation, not per service: window.toggle_maximize passes while
    // window.close does not. An empty half is refused, and "dialog.open" given as the service with
    // no operation does not count as dialog plus open.
    const Case cases[] = {
        {"invoke", "list_images", true},
        {"invoke", "anything", true}, // the dispatcher decides which names exist
        {"event", "listen", true},
        {"event", "unlisten", true},
        {"event", "emit", true},
        {"dialog", "open", true},
        {"dialog", "save", true},
        {"dialog", "message", true},
        {"opener", "open_url", true},
        {"opener", "reveal_item_in_dir", true},
        {"app", "version", true},
        {"window", "toggle_maximize", true},
        {"path", "join", true},
        {"window", "close", false},
        {"window", "set_title", false},
        {"opener", "open_path", false},
        {"fs", "read_text_file", false},
        {"shell", "execute", false},
        {"dialog", "", false},
        {"", "open", false},
        {"dialog.open", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grant.allows(c.service, c.operation), c.allowed)
            << c.service << "." << c.operation;
}

TEST(ServiceGrant, TheOpenerTakesOnlyHttpHttpsMailtoAndTel) {
    const auto grant = assemble_context().context.grant;
    struct Case {
        const char* url;
        bool allowed;
    };
    // The match is anchored at the first character, so a leading space or an extra x is enough to
    // refuse a URL. The web schemes need their two slashes, while mailto and tel are accepted with
    // the colon alone.
    const Case cases[] = {
        {"https://example.org/g/abc", true},
        {"http://127.0.0.1:8787/g/x", true},
        {"HTTPS://example.org/", true}, // schemes ignore letter case
        {"mailto:client@example.org", true},
        {"tel:+33100000000", true},
        {"https:example.org", false}, // not "https://*"
        {"file:///etc/passwd", false},
        {"ftp://example.org/", false},
        {"javascript:alert(1)", false},
        {"orrisdune://localhost/index.html", false},
        {"xhttps://example.org", false},
        {" https://example.org", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grant.allows_url(c.url), c.allowed) << c.url;
}

} // namespace
} // namespace orrisdune
