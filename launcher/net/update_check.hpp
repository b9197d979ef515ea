#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/net/http.hpp"

namespace orvo {

struct UpdateData {
    std::string action;
    std::optional<std::string> version;
    std::optional<std::string> url;
    bool operator==(const UpdateData&) const = default;
};

struct CheckUpdateResponse {
    std::optional<UpdateData> data;
    // Absent when the member is missing or null.
    std::optional<nlohmann::json> error;
};

std::string check_update_url(std::string_view base_url, const std::optional<std::string>& version);

// Strict reading of the answer body; the failure is the JSON reader's description.
std::expected<CheckUpdateResponse, std::string> read_check_update_response(std::string_view body);

// One request against load_server_url(); the failure is the finished report text.
std::expected<UpdateData, std::string> check_update(
    const std::optional<std::string>& current_version,
    const HttpSettings& settings = document_request());

}  // namespace orvo
