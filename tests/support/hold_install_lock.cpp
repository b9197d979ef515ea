// Takes the install lock of its data folder (NESTARI_ORVO_DIR) and holds it until it is ended,
// or for a minute at most: lets a test meet an installation running in another process. Prints
// "held" or "failed" on a line of its own first.

#include <chrono>
#include <cstdio>
#include <thread>

#include "launcher/data/paths.hpp"
#include "launcher/disk/instance_lock.hpp"
#include "launcher/package/install.hpp"

int main() {
    const auto lock = orvo::InstanceLock::take(orvo::data_dir() / orvo::INSTALL_LOCK_FILE);
    if (lock.state() != orvo::InstanceLock::State::Held) {
        std::printf("failed\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}
