#pragma once

// One thin wrapper over libcurl: GET with verified TLS, gzip decoding, redirects to
// http/https only (at most 10), no header of our own, the body streamed in pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo {

struct HttpSettings {
    std::chrono::milliseconds connect_timeout{30'000};
    // Fails the transfer when no byte arrives for this long.
    std::chrono::milliseconds stall_timeout{60'000};
    // Fails the transfer once more body bytes than this have arrived.
    std::uint64_t max_body = std::uint64_t{1} << 30;
};

class HttpHeaders {
public:
    explicit HttpHeaders(std::vector<std::pair<std::string, std::string>> fields = {})
        : fields_(std::move(fields)) {}
    // Case-insensitive lookup of the final response's header; the last one wins.
    std::optional<std::string> get(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpFailure {
    enum class Stage {
        Request,  // transport failure or a final status of 400 or more: no body was delivered
        Body,     // the body broke off after it had started (or was refused by on_body)
    };
    Stage stage = Stage::Request;
    bool timed_out = false;
    std::string description;  // "{url}: status code {n}" for an error status
};

struct HttpHandlers {
    // Called once with the final response's headers before any body piece.
    std::function<void(const HttpHeaders&)> on_headers;
    // Called with each piece (at most 65536 bytes); returning false aborts as a Body failure.
    std::function<bool(std::span<const std::byte>)> on_body;
};

std::expected<void, HttpFailure> http_get(const std::string& url, const HttpHandlers& handlers,
                                          const HttpSettings& settings = {});

}  // namespace orvo
