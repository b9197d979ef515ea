#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/demo/demo_packages.hpp"
#include "tools/demo/vendor_state.hpp"

namespace demo {

struct CheckUpdateQuery {
    std::string platform;
    std::string arch;
    std::string component;
    std::optional<std::string> version;  // absent when the client has none installed
};

// The update-check answer: "update" unless the client already runs the offered version.
nlohmann::json check_update_answer(const CheckUpdateQuery& query, const std::string& offered,
                                   const std::string& base_url);

// `base_url` is http://127.0.0.1:PORT, the address every link in an answer starts with.
// `state` and `packages` must outlive the server.
void install_routes(httplib::Server& server, VendorState& state,
                    const std::vector<DemoPackage>& packages, const std::string& base_url);

}  // namespace demo
