#pragma once

// One thin wrapper over libcurl: GET with verified TLS, gzip decoding, redirects to
// http/https only (at most 10, and once on https never back to http; each hop through the
// proxy for its own address), no header of our own, the body streamed in pieces.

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
    // Fails the transfer when fewer than `min_speed` bytes per second arrive for a whole
    // `slow_window` (whole seconds, rounded up); at 1 byte per second it is a stall limit.
    long min_speed = 1;
    std::chrono::milliseconds slow_window{60'000};
    // Fails the transfer when it has not ended this long after it began; zero sets none.
    std::chrono::milliseconds deadline{0};
    // Fails the transfer once more body bytes than this have arrived, counted after content
    // decoding as each decoded piece comes in, so a small gzip body cannot inflate past it.
    std::uint64_t max_body = std::uint64_t{1} << 30;
    // A PEM file of the certificate authorities to trust instead of the system's (for tests).
    std::string ca_file;
    // The request continues a chain that is already on https, so it may not go over plain http
    // itself, as a request that starts on https or reaches it by a redirect never does again.
    bool https_only = false;
};

// A small document (the update answer, a checksum file): at most 256 KiB once decoded, and
// whole within two minutes, which is longer than the connect and stall limits together, so
// those still trip first with their own texts.
HttpSettings document_request();

// The package: at most 1 GiB once decoded, and it fails when it stays below 1 KiB per second
// for a whole minute. Even at that speed a 20 MB agent arrives within six hours and a dropped
// link has a minute to come back, while a server dripping a few bytes now and then fails.
HttpSettings package_request();

class HttpHeaders {
  public:
    explicit HttpHeaders(std::vector<std::pair<std::string, std::string>> fields = {},
                         long status = 200, bool over_https = false)
        : fields_(std::move(fields)), status_(status), over_https_(over_https) {}
    // Case-insensitive lookup of the final response's header; the last one wins.
    std::optional<std::string> get(std::string_view name) const;
    // The final response's status code.
    long status() const { return status_; }
    // Whether the final response came over https: what follows from it must stay there.
    bool over_https() const { return over_https_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
    long status_ = 200;
    bool over_https_ = false;
};

struct HttpFailure {
    enum class Stage {
        Request,  // transport failure or a final status of 400 or more: no body was delivered
        Body,     // the body broke off after it had started (or was refused by on_body)
    };
    Stage stage = Stage::Request;
    bool timed_out = false;
    bool too_large = false;   // more body bytes than max_body
    long status = 0;          // the final status when it was 400 or more
    std::string description;  // "{url}: status code {n}" for an error status
};

struct HttpHandlers {
    // Called once with the final response's headers before any body piece.
    std::function<void(const HttpHeaders&)> on_headers;
    // Called with each piece (at most 65536 bytes); returning false aborts as a Body failure.
    std::function<bool(std::span<const std::byte>)> on_body;
};

// `headers` are request header lines ("Name: value") sent besides the HTTP layer's own; a
// line holding a line break is refused, as it would split the request head.
std::expected<void, HttpFailure> http_get(const std::string& url, const HttpHandlers& handlers,
                                          const HttpSettings& settings = {},
                                          const std::vector<std::string>& headers = {});

}  // namespace orvo
