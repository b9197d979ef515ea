#pragma once

// The user's proxy as Windows keeps it (the Internet Options settings: automatic detection, a
// configuration script, a manual proxy), for libcurl, which on its own only looks at proxy
// environment variables. Windows only.

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct CurlProxy {
    std::string proxy;     // for CURLOPT_PROXY, e.g. "http://proxy.corp:8080"
    std::string no_proxy;  // for CURLOPT_NOPROXY: comma-separated hosts, ".domain" suffixes
    bool operator==(const CurlProxy&) const = default;
};

// The proxy for `url` from Windows' notation: `proxy` is "host:port" for every scheme or
// "http=host:port;https=host:port" (of a list the first serves); `bypass` lists hosts separated
// by ';' or blanks, with "*.domain", "10.*" and "<local>" (every host name without a dot) forms.
// Absent when no proxy serves the url's scheme or the url's host is bypassed by "<local>".
std::optional<CurlProxy> curl_proxy_from_windows(std::string_view url, std::string_view proxy,
                                                 std::string_view bypass);

// The current user's proxy for `url`, unless a proxy environment variable is set (libcurl
// takes that itself) or no proxy is configured: what WinHTTP's automatic configuration answers
// for the url when it is on and can tell, else the manual setting. The automatic answer is
// asked once per run for each origin (scheme, host and port), with bounded time-outs.
std::optional<CurlProxy> system_proxy_for(std::string_view url);

}  // namespace orvo
