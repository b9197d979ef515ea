#pragma once

// The launcher's network and archive half (libcurl, OpenSSL, zstd, libarchive and what they
// pull in) is a module loaded on first use: none of those libraries is mapped before the window
// paints. The table below is everything the application asks of that half.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "launcher/net/update_check.hpp"

namespace skyloom {

struct NetModule {
    std::expected<orvo::UpdateData, std::string> (*check_update)(
        const std::optional<std::string>& installed);
    std::expected<std::string, std::string> (*install_package)(
        const std::string& url, const std::string& version,
        const std::function<void(float)>& on_progress);
};

inline constexpr const char* NET_MODULE_FILE = "libskyloom-net.so";

// The module, loaded by the first call; every later call gives the same result. The failure is
// a detail for a report text, naming the file and the loader's reason.
std::expected<const NetModule*, std::string> net_module();

// Loads the module from `file` (a name found through the program's library path, or a path).
std::expected<const NetModule*, std::string> load_net_module(const char* file);

}  // namespace skyloom

// The module's one exported symbol.
extern "C" const skyloom::NetModule* skyloom_net_module();
