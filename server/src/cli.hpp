#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service.hpp"

namespace gallery {

struct ServeCommand {
    std::string data;
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string public_url; // defaults to the listening address
    std::string tls_cert;
    std::string tls_key;
    ServiceLimits limits;
};

struct AccountAddCommand {
    std::string data;
    std::string name;
    std::optional<std::int64_t> monthly_limit;
};

struct AccountListCommand {
    std::string data;
};

struct HelpCommand {};

using Command = std::variant<ServeCommand, AccountAddCommand, AccountListCommand, HelpCommand>;

// Options may come in any order after the subcommand, as "--name value" or "--name=value".
tl::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args);

extern const char* const usage_text;

} // namespace gallery
