/*
 * Turns the argument list, without the program's name, into one typed command or an error text for
 * the user. The first word picks the parser for that command, which passes the remaining arguments
 * to split along with the option names it accepts. Split only sorts text into options and
 * positional arguments; the command's parser then checks the values and fills in its structure.
 * The first error found ends the parse and is handed up unchanged in most cases. Nothing is kept
 * between calls.
 */
#include "cli.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "http_server.hpp"

namespace gallery {

const char* const usage_text =
    "usage:\n"
    "  orrisdune-gallery serve --data DIR [--database URL] [--listen HOST:PORT]\n"
    "                          [--public-url URL] [--instance NAME] [--trusted-proxy ADDR]\n"
    "                          [--tls-cert FILE --tls-key FILE] [--max-upload-mib N]\n"
    "                          [--threads N] [--read-timeout SECONDS]\n"
    "                          [--head-timeout SECONDS] [--max-connections-per-address N]\n"
    "                          [--quota-mib N]\n"
    "  orrisdune-gallery account add --data DIR [--database URL] NAME [--monthly-limit N]\n"
    "  orrisdune-gallery account list --data DIR [--database URL]\n"
    "\n"
    "--database takes a PostgreSQL connection URI (postgresql://...); without it, the setting\n"
    "ORRISDUNE_GALLERY_DATABASE, else SQLite in the data folder.\n";

namespace {

// The arguments sorted but not yet checked. Option names are stored without their leading dashes,
// and an option that was not given has no entry.
struct Parsed {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
    std::vector<std::string> trusted_proxies; // every --trusted-proxy, in order
};

// Reads from index from, so that the command words are skipped. Both "--threads 4" and
// "--threads=4" work, and options and positional arguments may be mixed in any order.
tl::expected<Parsed, std::string> split(const std::vector<std::string>& args, std::size_t from,
                                        std::initializer_list<std::string_view> known) {
    Parsed out;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. A bare "--" and words with a single dash count as positional.
        if (a.rfind("--", 0) != 0 || a == "--") {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::string value;
        // Cuts at the first equals sign only, so "--data=a=b" gives the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else {
            if (i + 1 >= args.size()) {
                return tl::unexpected(fmt::format("option --{} needs a value", name));
            }
            // Takes the next argument whatever it looks like, even with leading dashes, and moves
            // the index past it so that it is not read again.
            value = args[++i];
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return tl::unexpected(fmt::format("unknown option --{}", name));
        }
        if (name == "trusted-proxy") {
            // Repeatable, and each may be a comma-separated list.
            std::size_t start = 0;
            // The bound includes the end of the text, so that an empty last item is seen. "a,b"
            // gives "a" and "b" and stops with start at 4; "a," comes round once more with start
            // at 2, finds an empty item and is refused, as is an empty value.
            while (start <= value.size()) {
                const auto comma = value.find(',', start);
                const auto end = comma == std::string::npos ? value.size() : comma;
                std::string one = value.substr(start, end - start);
                if (one.empty()) {
                    return tl::unexpected(std::string("--trusted-proxy expects addresses"));
                }
                out.trusted_proxies.push_back(std::move(one));
                start = end + 1;
            }
            // Skips the duplicate check below, so this option may be repeated and never appears in
            // the options map.
            continue;
        }
        if (out.options.count(name)) {
            return tl::unexpected(fmt::format("option --{} given twice", name));
        }
        out.options[name] = value;
    }
    return out;
}

// Both bounds are allowed values. The option's name is passed only for the error message.
tl::expected<std::int64_t, std::string> parse_count(const std::string& option,
                                                    const std::string& text, std::int64_t min,
                                                    std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, or "12x" would pass as 12. Empty text, a leading space or plus
    // sign, and numbers too large for 64 bits are refused too.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return tl::unexpected(fmt::format("--{} expects a whole number from {} to {}, not \"{}\"",
                                          option, min, max, text));
    }
    return value;
}

// An empty value, as in "--data=", is treated like a missing option.
tl::expected<std::string, std::string> required_data(const Parsed& p) {
    auto it = p.options.find("data");
    if (it == p.options.end() || it->second.empty()) {
        return tl::unexpected(std::string("--data DIR is required"));
    }
    return it->second;
}

// Changes cmd only once both host and port have been accepted.
tl::expected<void, std::string> parse_listen(const std::string& text, ServeCommand& cmd) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives the host "::1", its brackets removed below, and port 8080.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return tl::unexpected(fmt::format("--listen expects HOST:PORT, not \"{}\"", text));
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto port = parse_count("listen", text.substr(colon + 1), 0, 65535);
    // Replaces the message from parse_count, which would quote only the port, with one that shows
    // the whole text.
    if (!port) {
        return tl::unexpected(fmt::format("--listen expects HOST:PORT, not \"{}\"", text));
    }
    cmd.host = host;
    cmd.port = static_cast<int>(*port);
    return {};
}

// Limits, instance name and listening address are assigned only when their option is given;
// otherwise they keep what ServeCommand starts with.
tl::expected<Command, std::string> parse_serve(const std::vector<std::string>& args) {
    // An option read further down must also be named here, or split refuses it as unknown.
    auto p = split(args, 1,
                   {"data", "database", "instance", "trusted-proxy", "listen", "public-url",
                    "tls-cert", "tls-key", "max-upload-mib", "threads", "read-timeout",
                    "head-timeout", "max-connections-per-address", "quota-mib"});
    if (!p) {
        return tl::unexpected(p.error());
    }
    if (!p->positional.empty()) {
        return tl::unexpected(fmt::format("unexpected argument \"{}\"", p->positional.front()));
    }
    ServeCommand cmd;
    auto data = required_data(*p);
    if (!data) {
        return tl::unexpected(data.error());
    }
    cmd.data = *data;
    auto& o = p->options;
    // Empty when the option is absent. The fallbacks named in the usage text are not applied here.
    cmd.database = o.count("database") ? o["database"] : "";
    if (o.count("instance")) {
        cmd.instance = o["instance"];
        if (!valid_instance_name(cmd.instance)) {
            return tl::unexpected(
                fmt::format("--instance expects letters, digits, '-', '_' or '.' (at most 64), "
                            "not \"{}\"",
                            cmd.instance));
        }
    }
    for (const auto& proxy : p->trusted_proxies) {
        if (!valid_ip_address(proxy)) {
            return tl::unexpected(
                fmt::format("--trusted-proxy expects IP addresses, not \"{}\"", proxy));
        }
    }
    cmd.trusted_proxies = p->trusted_proxies;
    if (o.count("listen")) {
        if (auto r = parse_listen(o["listen"], cmd); !r) {
            return tl::unexpected(r.error());
        }
    }
    if (o.count("public-url")) {
        cmd.public_url = o["public-url"];
        // Drops all trailing slashes, so a path can be appended with a slash of its own.
        while (!cmd.public_url.empty() && cmd.public_url.back() == '/') {
            cmd.public_url.pop_back();
        }
    }
    cmd.tls_cert = o.count("tls-cert") ? o["tls-cert"] : "";
    cmd.tls_key = o.count("tls-key") ? o["tls-key"] : "";
    // Differs only when exactly one of the two is set; both or neither pass.
    if (cmd.tls_cert.empty() != cmd.tls_key.empty()) {
        return tl::unexpected(std::string("--tls-cert and --tls-key go together"));
    }
    if (o.count("max-upload-mib")) {
        auto v = parse_count("max-upload-mib", o["max-upload-mib"], 1, 4096);
        if (!v) {
            return tl::unexpected(v.error());
        }
        // Shifting by 20 turns MiB into bytes: 16 becomes 16777216.
        cmd.limits.max_upload_bytes = static_cast<std::size_t>(*v) << 20;
    }
    if (o.count("threads")) {
        auto v = parse_count("threads", o["threads"], 1, 1024);
        if (!v) {
            return tl::unexpected(v.error());
        }
        cmd.limits.worker_threads = static_cast<int>(*v);
    }
    if (o.count("read-timeout")) {
        auto v = parse_count("read-timeout", o["read-timeout"], 1, 3600);
        if (!v) {
            return tl::unexpected(v.error());
        }
        cmd.limits.read_timeout_seconds = static_cast<int>(*v);
    }
    if (o.count("head-timeout")) {
        auto v = parse_count("head-timeout", o["head-timeout"], 1, 3600);
        if (!v) {
            return tl::unexpected(v.error());
        }
        cmd.limits.head_timeout_seconds = static_cast<int>(*v);
    }
    if (o.count("max-connections-per-address")) {
        // Unlike the other serve limits, this one accepts 0.
        auto v =
            parse_count("max-connections-per-address", o["max-connections-per-address"], 0, 100000);
        if (!v) {
            return tl::unexpected(v.error());
        }
        cmd.limits.max_connections_per_address = static_cast<int>(*v);
    }
    if (o.count("quota-mib")) {
        // The largest value, 2^30 MiB, becomes 2^50 bytes, well within 64 bits.
        auto v = parse_count("quota-mib", o["quota-mib"], 1, std::int64_t{1} << 30);
        if (!v) {
            return tl::unexpected(v.error());
        }
        cmd.limits.storage_quota_bytes = static_cast<std::uint64_t>(*v) << 20;
    }
    return cmd;
}

// The subcommand must come directly after "account"; options may stand on either side of NAME.
tl::expected<Command, std::string> parse_account(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return tl::unexpected(std::string("account needs a subcommand: add or list"));
    }
    if (args[1] == "add") {
        auto p = split(args, 2, {"data", "database", "monthly-limit"});
        if (!p) {
            return tl::unexpected(p.error());
        }
        auto data = required_data(*p);
        if (!data) {
            return tl::unexpected(data.error());
        }
        if (p->positional.size() != 1 || p->positional.front().empty()) {
            return tl::unexpected(std::string("account add needs exactly one account NAME"));
        }
        // Without --monthly-limit the limit stays unset, which remains distinct from a given limit
        // of 0.
        AccountAddCommand cmd{*data, p->options.count("database") ? p->options["database"] : "",
                              p->positional.front(), std::nullopt};
        if (p->options.count("monthly-limit")) {
            auto v = parse_count("monthly-limit", p->options["monthly-limit"], 0,
                                 std::numeric_limits<std::int32_t>::max());
            if (!v) {
                return tl::unexpected(v.error());
            }
            cmd.monthly_limit = *v;
        }
        return cmd;
    }
    if (args[1] == "list") {
        // The shorter list makes --monthly-limit an unknown option here.
        auto p = split(args, 2, {"data", "database"});
        if (!p) {
            return tl::unexpected(p.error());
        }
        if (!p->positional.empty()) {
            return tl::unexpected(fmt::format("unexpected argument \"{}\"", p->positional.front()));
        }
        auto data = required_data(*p);
        if (!data) {
            return tl::unexpected(data.error());
        }
        return AccountListCommand{*data,
                                  p->options.count("database") ? p->options["database"] : ""};
    }
    return tl::unexpected(fmt::format("unknown account subcommand \"{}\"", args[1]));
}

} // namespace

// Help is recognised only as the first word, and whatever follows it is ignored. "serve --help"
// goes to split, which reports that the option needs a value.
tl::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args) {
    if (args.empty()) {
        return tl::unexpected(std::string("a command is needed"));
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        return HelpCommand{};
    }
    if (args[0] == "serve") {
        return parse_serve(args);
    }
    if (args[0] == "account") {
        return parse_account(args);
    }
    return tl::unexpected(fmt::format("unknown command \"{}\"", args[0]));
}

} // namespace gallery
