/*
 * Collects the body of one http_get in a string and returns it, or passes the request's failure on
 * unchanged.
 */
#include "launcher/package/beside_fetch.hpp"

#include <span>

namespace orvo {

std::expected<std::string, HttpFailure> fetch_beside(const std::string& url, bool https_only,
                                                     HttpSettings http) {
    std::string text;
    HttpHandlers handlers{
        .on_body =
            [&](std::span<const std::byte> piece) {
                text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                return true;
            },
    };
    // Replaces whatever the caller's settings held here; http is this function's own copy.
    http.https_only = https_only;
    if (auto got = http_get(url, handlers, http); !got) return std::unexpected(got.error());
    return text;
}

}  // namespace orvo
