#pragma once

#include <expected>
#include <string>

#include "launcher/net/http.hpp"

namespace orvo {

// A small file published beside a package or a delta (a digest, a signature), fetched whole
// within `http.max_body`; with `https_only`, a chain that leaves https fails.
std::expected<std::string, HttpFailure> fetch_beside(const std::string& url, bool https_only,
                                                     HttpSettings http);

}  // namespace orvo
