// The module's side: the launcher's calls behind a table. Nothing may throw out of a module, so
// an exception becomes the failure text the direct call would have had.

#include "desktop/net_module/current_failure.hpp"
#include "desktop/net_module/net_module.hpp"
#include "launcher/package/install.hpp"
#include "skyloom_net_export.h"

namespace {

std::expected<orvo::UpdateData, std::string> check_update(
    const std::optional<std::string>& installed) {
    try {
        return orvo::check_update(installed);
    } catch (...) {
        return std::unexpected(skyloom::current_failure("Update check failed: "));
    }
}

std::expected<std::string, std::string> install_package(
    const std::string& url, const std::string& version,
    const std::function<void(float)>& on_progress) {
    try {
        return orvo::install_package(url, version, on_progress);
    } catch (...) {
        return std::unexpected(skyloom::current_failure("Install failed: "));
    }
}

constexpr skyloom::NetModule TABLE{.check_update = check_update,
                                   .install_package = install_package};

}  // namespace

extern "C" SKYLOOM_NET_EXPORT const skyloom::NetModule* skyloom_net_module() {
    return &TABLE;
}
