/*
 * Opens the network library, asks its one exported function for a table of calls, and keeps the
 * outcome for the process.
 */
#include <dlfcn.h>

#include <mutex>

#include "desktop/net_module.hpp"

namespace skyloom {

std::expected<const NetModule*, std::string> load_net_module(const char* file) {
    // Kept loaded for the rest of the process: its code runs on the task threads.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(std::string("cannot load ") + file + ": " + dlerror());
    using Entry = const NetModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "skyloom_net_module"));
    const NetModule* module = entry ? entry() : nullptr;
    // A missing symbol and a null table both end here, and only then is the library unloaded
    // again.
    if (!module) {
        dlclose(handle);
        return std::unexpected(std::string("cannot load ") + file + ": not the network module");
    }
    return module;
}

std::expected<const NetModule*, std::string> net_module() {
    static std::once_flag once;
    static std::expected<const NetModule*, std::string> loaded;
    // Threads that arrive during the first load wait for it, and a failed load is kept as well,
    // not retried.
    std::call_once(once, [] { loaded = load_net_module(NET_MODULE_FILE); });
    return loaded;
}

}  // namespace skyloom
