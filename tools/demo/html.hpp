#pragma once

#include <string>
#include <string_view>

#include "tools/demo/vendor_state.hpp"

namespace demo {

// Makes text safe to place in an HTML element or a quoted attribute.
std::string html_escape(std::string_view text);

// The operator's page: what is offered, the pairings and the paired devices.
std::string admin_page(const StateSnapshot& state);

// The page a pairing address opens: Approve and Deny while pending, else the outcome.
std::string pair_page(const PairingView& pairing);

std::string unknown_code_page(std::string_view code);

}  // namespace demo
