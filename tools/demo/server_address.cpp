/*
 * Splits a server URL into an origin and a path prefix, builds an HTTP client for that origin and
 * words its failures. A request needs both parts: the client connects to the origin, and the
 * caller puts the prefix before the request path.
 */
#include "tools/demo/server_address.hpp"

namespace demo {
namespace {

constexpr std::string_view HTTP_SCHEME = "http://";

std::string_view trim(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n";
    auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

std::expected<ServerAddress, std::string> parse_server_address(std::string_view url) {
    std::string_view rest = trim(url);
    if (!rest.starts_with(HTTP_SCHEME))
        return std::unexpected("Unsupported server address (the demo agent speaks http:// only): " +
                               std::string(url));
    rest.remove_prefix(HTTP_SCHEME.size());
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Without a slash, the substr above takes the whole rest, but substr(npos) here would throw,
    // hence the separate case.
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (authority.empty() || authority.find_first_of("?#@ ") != std::string_view::npos ||
        path.find_first_of("?# ") != std::string_view::npos)
        return std::unexpected("Invalid server address: " + std::string(url));
    return ServerAddress{.origin = std::string(HTTP_SCHEME) + std::string(authority),
                         .prefix = std::string(path)};
}

std::unique_ptr<httplib::Client> make_client(const ServerAddress& address) {
    auto client = std::make_unique<httplib::Client>(address.origin);
    // These limits are in seconds.
    client->set_connection_timeout(2);
    client->set_read_timeout(5);
    client->set_write_timeout(5);
    return client;
}

std::string describe_failure(const httplib::Result& result) {
    // A result is true whenever a response arrived, even with status 500; only without one is
    // there a transport error to describe.
    if (result) return "status code " + std::to_string(result->status);
    return httplib::to_string(result.error());
}

}  // namespace demo
