#include "launcher/data/paths.hpp"

#include <string>

#include "launcher/data/data_dir_beside.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;

fs::path data_dir() {
    // Every lookup runs on every call, used or not, so the resolution never depends on what an
    // earlier call happened to find.
    auto program = platform::program_dir();
    auto configured = platform::env_var(std::string(DATA_DIR_ENV));
    auto working = platform::current_dir();
    auto profile = platform::profile_dir();

    if (configured) {
        fs::path value = platform::from_utf8(*configured);
        if (platform::is_absolute(value)) return value;
        return working ? *working / value : value;
    }
    if (auto home = platform::user_data_home()) return *home / "skyloom";
    fs::path base = program ? *program : profile ? *profile : fs::path(".");
    return data_dir_beside(base / ".skyloom");
}

fs::path config_path() {
    return data_dir() / "orvo.json";
}

fs::path current_marker_path() {
    return data_dir() / platform::from_utf8(std::string(COMPONENT) + "-current");
}

fs::path versions_dir() {
    return data_dir() / "orvo-versions" / platform::from_utf8(COMPONENT);
}

fs::path version_dir(std::string_view version) {
    return versions_dir() / platform::from_utf8(version);
}

fs::path agent_path(std::string_view version) {
    return version_dir(version) / platform::from_utf8(AGENT_EXECUTABLE);
}

}  // namespace orvo
