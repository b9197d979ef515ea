// Windows builds keep the network half inside the program.

#include "desktop/net_module/net_module.hpp"

namespace skyloom {

std::expected<const NetModule*, std::string> load_net_module(const char*) {
    return skyloom_net_module();
}

std::expected<const NetModule*, std::string> net_module() {
    return skyloom_net_module();
}

}  // namespace skyloom
