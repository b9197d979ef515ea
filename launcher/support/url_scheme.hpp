#pragma once

// The one reading of an address's scheme, on which the rule "never back to http after https"
// depends: every hop and every address an answer hands on is judged here.

#include <optional>
#include <string_view>

namespace orvo {

enum class WebScheme { Http, Https };

// http: or https: at the start of `url`, in any letter case; nothing for any other scheme.
std::optional<WebScheme> web_scheme(std::string_view url);

inline bool is_https(std::string_view url) {
    return web_scheme(url) == WebScheme::Https;
}

inline bool is_http(std::string_view url) {
    return web_scheme(url) == WebScheme::Http;
}

// Whether going on to `next` after a response over https would fall back to plain http.
inline bool falls_back_to_http(bool after_https, std::string_view next) {
    return after_https && is_http(next);
}

}  // namespace orvo
