/*
 * Compares the start of an address with each web scheme, colon included, so "httpsx:" matches
 * neither.
 */
#include "launcher/support/url_scheme.hpp"

#include "launcher/support/text.hpp"

namespace orvo {

std::optional<WebScheme> web_scheme(std::string_view url) {
    if (starts_with_ignoring_ascii_case(url, "https:")) return WebScheme::Https;
    if (starts_with_ignoring_ascii_case(url, "http:")) return WebScheme::Http;
    return std::nullopt;
}

}  // namespace orvo
