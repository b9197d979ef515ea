// The vendor's answer to the update check arrives at every start: reading it, and printing a
// server `error` into the report as check_update does, must survive any body.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "launcher/net/update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto response = orvo::read_check_update_response(fuzz::as_text(data, size));
    if (!response) {
        fuzz::require(!response.error().empty(), "a refused answer says why");
        return 0;
    }
    if (response->error) {
        const auto copy = *response->error;
        fuzz::require(!copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty(),
                      "a server error prints");
    }
    return 0;
}
