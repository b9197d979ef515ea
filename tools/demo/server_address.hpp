#pragma once

#include <httplib.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace demo {

// A vendor server base URL split for the HTTP client: the origin it connects to and the
// path prefix every request path starts with.
struct ServerAddress {
    std::string origin;  // http://host[:port]
    std::string prefix;  // "" or "/some/path", never ending in '/'
};

// The demo agent speaks plain HTTP only: it is meant for the demo server on loopback.
std::expected<ServerAddress, std::string> parse_server_address(std::string_view url);

// A client with short time-outs, so one request never holds the agent for long.
std::unique_ptr<httplib::Client> make_client(const ServerAddress& address);

// "status code N" for an answer, the client's own description for a transport failure.
std::string describe_failure(const httplib::Result& result);

}  // namespace demo
