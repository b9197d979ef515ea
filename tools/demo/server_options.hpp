#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct ServerOptions {
    int port = 0;  // 0: the system picks a free port
    std::filesystem::path agent;
    std::filesystem::path work_dir;
    std::optional<std::filesystem::path> port_file;
    // With a private key (PEM), each package's digest is published with its signature.
    std::optional<std::filesystem::path> signing_key;
    // How long a pairing code stays usable.
    std::chrono::seconds pair_ttl{300};
};

inline constexpr const char* SERVER_USAGE =
    "Usage: skyloom-demo-server [--port N] [--agent PATH] [--work-dir DIR] "
    "[--port-file FILE] [--pair-ttl SECONDS] [--signing-key FILE]";

// `args` excludes the program name; `defaults` supplies what the flags leave out.
std::expected<ServerOptions, std::string> parse_server_options(const std::vector<std::string>& args,
                                                               ServerOptions defaults);

}  // namespace demo
