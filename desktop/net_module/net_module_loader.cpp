#include "desktop/net_module/module_loader.hpp"
#include "desktop/net_module/net_module.hpp"

namespace skyloom {

std::expected<const NetModule*, std::string> load_net_module(const char* file) {
    return load_module<NetModule>(file, "skyloom_net_module", "the network module");
}

std::expected<const NetModule*, std::string> net_module() {
    static const auto loaded = load_net_module(NET_MODULE_FILE);
    return loaded;
}

}  // namespace skyloom
