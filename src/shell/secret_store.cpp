#include "shell/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace orrisdune {

namespace {

// One item per user: the schema names the application, the attribute the service
// the key belongs to, so another key could join it later without a migration.
const SecretSchema* api_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "net.orrisdune.Orrisdune.ApiKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr const char* service_attribute = "gallery";
constexpr const char* item_label = "Orrisdune gallery service API key";

struct PasswordDeleter {
    void operator()(gchar* p) const { secret_password_free(p); }
};

// D-Bus error texts can span lines; the page shows one.
std::string one_line(const char* what, const GError* error) {
    std::string text = what;
    text += ": ";
    text += error && error->message ? error->message : "unknown error";
    for (auto& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

tl::expected<std::string, std::string> SecretServiceKeyStore::load() {
    g_autoptr(GError) error = nullptr;
    std::unique_ptr<gchar, PasswordDeleter> secret(secret_password_lookup_sync(
        api_key_schema(), nullptr, &error, "service", service_attribute, nullptr));
    if (error)
        return tl::unexpected(one_line("Secret Service unavailable", error));
    if (!secret)
        return std::string();
    return std::string(secret.get());
}

tl::expected<void, std::string> SecretServiceKeyStore::store(const std::string& key) {
    g_autoptr(GError) error = nullptr;
    if (key.empty()) {
        // FALSE without an error only means there was nothing to remove.
        secret_password_clear_sync(api_key_schema(), nullptr, &error, "service", service_attribute,
                                   nullptr);
        if (error)
            return tl::unexpected(one_line("Secret Service unavailable", error));
        return {};
    }
    const gboolean stored = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       item_label, key.c_str(), nullptr, &error,
                                                       "service", service_attribute, nullptr);
    if (error || !stored)
        return tl::unexpected(one_line("Secret Service unavailable", error));
    return {};
}

} // namespace orrisdune
