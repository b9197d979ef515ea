/*
 * Turns flag and value pairs into ServerOptions, starting from the caller's defaults. The
 * arguments are taken two at a time, each pair is checked and stored by apply_flag, and the first
 * error ends the parse. A repeated flag keeps its last value, and the required paths are checked
 * at the end because the defaults may supply them.
 */
#include "tools/demo/server_options.hpp"

#include <charconv>

namespace demo {
namespace {

// Both bounds are inclusive. Comparing `end` with the end of the text refuses "80x", while empty
// text and values too large for the type set `ec`.
std::optional<long long> parse_number(const std::string& text, long long low, long long high) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Applies one flag with its value; returns an error text or nothing.
std::optional<std::string> apply_flag(ServerOptions& options, const std::string& flag,
                                      const std::string& value) {
    if (flag == "--port") {
        auto port = parse_number(value, 0, 65535);
        if (!port) return "--port needs a number from 0 to 65535, got " + value;
        options.port = static_cast<int>(*port);
    } else if (flag == "--pair-ttl") {
        auto seconds = parse_number(value, 1, 24 * 60 * 60);
        if (!seconds) return "--pair-ttl needs a number of seconds from 1 to 86400, got " + value;
        options.pair_ttl = std::chrono::seconds(*seconds);
    } else if (value.empty()) {
        // The numeric flags come before this test because parse_number already refuses empty text.
        // An unknown flag with an empty value also ends here, not at "unknown option".
        return flag + " needs a non-empty value";
    } else if (flag == "--agent") {
        options.agent = value;
    } else if (flag == "--work-dir") {
        options.work_dir = value;
    } else if (flag == "--port-file") {
        options.port_file = value;
    } else if (flag == "--signing-key") {
        options.signing_key = value;
    } else {
        return "unknown option " + flag;
    }
    return std::nullopt;
}

}  // namespace

std::expected<ServerOptions, std::string> parse_server_options(const std::vector<std::string>& args,
                                                               ServerOptions defaults) {
    ServerOptions options = std::move(defaults);
    // The second of each pair is taken as a value even if it looks like a flag: "--agent --port"
    // stores "--port" as the agent path.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return std::unexpected(args[i] + " needs a value");
        if (auto error = apply_flag(options, args[i], args[i + 1])) return std::unexpected(*error);
    }
    if (options.agent.empty()) return std::unexpected("--agent is required");
    if (options.work_dir.empty()) return std::unexpected("--work-dir is required");
    return options;
}

}  // namespace demo
