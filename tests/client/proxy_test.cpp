// Through an HTTPS proxy, only what comes through the tunnel is the service's: the
// proxy's own "200 Connection established" is no reply, and a tunnel that closes or
// leads to a certificate nobody trusts is the request's transport failure.
#include "six_requests.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace orrisdune {
namespace {

using testing::ConnectProxy;
using testing::UntrustedTlsServer;

// Sets an environment variable for the life of the object, then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ThroughAProxy, ATunnelThatFailsIsTheRequestsSendingError) {
    UntrustedTlsServer service;
    for (const auto mode : {ConnectProxy::Mode::CloseTunnel, ConnectProxy::Mode::Tunnel}) {
        ConnectProxy proxy(mode);
        const ScopedEnv https_proxy("https_proxy", proxy.url().c_str());
        const ScopedEnv upper("HTTPS_PROXY", nullptr);
        const ScopedEnv no_proxy("no_proxy", nullptr);
        const ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
        for (const auto* kind : testing::all_requests) {
            SCOPED_TRACE(fmt::format(
                "{} {}", mode == ConnectProxy::Mode::Tunnel ? "tunnel" : "closed", kind->name));
            http::Client client;
            const std::string url = service.url() + std::string(kind->path);
            EXPECT_EQ(
                kind->send(client, service.url()),
                testing::failure(*kind, fmt::format("error sending request for url ({})", url)));
        }
        const auto targets = proxy.targets();
        ASSERT_FALSE(targets.empty());
        for (const auto& target : targets)
            EXPECT_EQ(target, fmt::format("127.0.0.1:{}", service.port()));
    }
    EXPECT_EQ(service.handshakes(), 0) << "no request was ever sent to the service";
}

} // namespace
} // namespace orrisdune
