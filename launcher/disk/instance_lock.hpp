#pragma once

// The lock that lets one program at a time own a data folder. It is the operating system's lock
// on an open file, so it ends with its process however that ends, on this machine or another
// one sharing the folder; what the file holds does not matter. Whatever else sits at the name
// (a folder, a link, a FIFO, a device) is no lock and is cleared away.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvo {

class InstanceLock {
  public:
    enum class State { Held, HeldElsewhere, Failed };

    // Tries once, without waiting for anything. A new lock file is owner-only (0600) whatever
    // the umask; while held it holds this process's id, for people reading it.
    static InstanceLock take(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Gives the lock up; on POSIX the file goes first, while it is still held.
    ~InstanceLock();

    State state() const { return state_; }
    // Why it failed, for State::Failed.
    const std::string& error() const { return error_; }

  private:
    InstanceLock(std::filesystem::path path, State state, std::string error, std::intptr_t handle);
    void release();

    std::filesystem::path path_;
    State state_ = State::Failed;
    std::string error_;
    std::intptr_t handle_ = -1;
};

}  // namespace orvo
