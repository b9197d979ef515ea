/*
 * Hands an operating system lock from one object to another so that a single owner gives it up. A
 * handle of -1 means nothing is held, and release() then does nothing.
 */
#include "launcher/disk/instance_lock.hpp"

#include <utility>

namespace orvo {

InstanceLock::InstanceLock(std::filesystem::path path, State state, std::string error,
                           std::intptr_t handle)
    : path_(std::move(path)), state_(state), error_(std::move(error)), handle_(handle) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)),
      state_(other.state_),
      error_(std::move(other.error_)),
      handle_(std::exchange(other.handle_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first, while path_ and handle_ still describe it.
        release();
        path_ = std::move(other.path_);
        state_ = other.state_;
        error_ = std::move(other.error_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

}  // namespace orvo
