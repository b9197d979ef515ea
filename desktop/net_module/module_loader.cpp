#include "desktop/net_module/module_loader.hpp"

#include <dlfcn.h>

namespace skyloom {

std::expected<void*, std::string> find_module_entry(const char* file, const char* entry,
                                                    const char* what) {
    // Kept loaded for the rest of the process: a module's code runs on other threads and its
    // objects outlive any one call.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(std::string("cannot load ") + file + ": " + dlerror());
    void* symbol = dlsym(handle, entry);
    if (!symbol) {
        dlclose(handle);
        return std::unexpected(std::string("cannot load ") + file + ": not " + what);
    }
    return symbol;
}

}  // namespace skyloom
