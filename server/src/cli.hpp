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
    std::string database; // empty: SQLite in the data folder
    std::string instance; // empty: made from the host name and the process id
    // Peers whose X-Forwarded-For names the client, for the limits per client address.
    std::vector<std::string> trusted_proxies;
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string public_url; // defaults to the listening address
    std::string tls_cert;
    std::string tls_key;
    ServiceLimits limits;
};

struct AccountAddCommand {
    std::string data;
    std::string database;
    std::string name;
    std::optional<std::int64_t> monthly_limit;
};

struct AccountListCommand {
    std::string data;
    std::string database;
};

struct HelpCommand {};

using Command = std::variant<ServeCommand, AccountAddCommand, AccountListCommand, HelpCommand>;

// Options may come in any order after the subcommand, as "--name value" or "--name=value".
tl::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args);

extern const char* const usage_text;

} // namespace gallery
