#pragma once

// The screens of every phase except Ready (the main screen has its own file).

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/texts/texts.hpp"
#include "desktop/ui/view.hpp"

namespace skyloom {

// progress x 100, truncated toward zero and saturated into an unsigned 32-bit integer.
std::uint32_t download_percent(float progress);

Element setup_screen(const Texts& t, const std::string& server_url, bool editing_server);
Element checking_screen(const Texts& t);
Element downloading_screen(const Texts& t, float progress,
                           const std::optional<std::string>& latest_version);
Element ready_to_pair_screen(const Texts& t);
// With `browser_failed`, a line under the button says that no browser could be opened.
Element pairing_screen(const Texts& t, const std::optional<std::string>& url,
                       bool browser_failed = false);
// `offer_continue`: after a failed update check with an agent installed, the user may go on
// without the vendor and start the agent offline.
Element error_screen(const Texts& t, const std::string& message, bool offer_continue);

}  // namespace skyloom
