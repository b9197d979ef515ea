// Apart from the installation itself: the program calls this at every start, and linking it must
// not bring the download and archive libraries onto the start-up path.

#include <exception>
#include <filesystem>
#include <system_error>

#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/disk/instance_lock.hpp"
#include "launcher/package/install.hpp"

namespace orvo {

void recover_interrupted_install() {
    try {
        std::error_code ec;
        if (!std::filesystem::is_directory(versions_dir(), ec)) return;
        const auto lock = InstanceLock::take(data_dir() / INSTALL_LOCK_FILE);
        if (lock.state() == InstanceLock::State::Held) restore_current_version();
    } catch (const std::exception&) {
        // The next installation tries again.
    }
}

}  // namespace orvo
