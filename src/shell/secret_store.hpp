#pragma once

#include "dispatcher.hpp"

namespace orrisdune {

// The API key as one item of the desktop's Secret Service (libsecret). The calls
// block on D-Bus: run them off the UI thread. Failures are one-line texts that never
// contain the key.
class SecretServiceKeyStore : public ApiKeyStore {
public:
    tl::expected<std::string, std::string> load() override;
    tl::expected<void, std::string> store(const std::string& key) override;
};

} // namespace orrisdune
