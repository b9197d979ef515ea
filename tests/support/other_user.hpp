#pragma once

// Tests of what other users can do to the data folder. Files of another user can be made only
// by root (as CI runs); a user's own files that it may not open (mode 0000) need a user that is
// not root, so such a test runs its body in a child that has become `nobody`.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testsupport {

inline constexpr uid_t OTHER_UID = 65534;
inline constexpr gid_t OTHER_GID = 65534;

inline bool is_root() {
    return ::geteuid() == 0;
}

// Runs `body` as a user that is not root: in this process when it is none, else in a child that
// has become OTHER_UID (and is ended after 20 s). True when `body` returned true.
inline bool run_as_ordinary_user(const std::function<bool()>& body) {
    if (!is_root()) return body();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::alarm(20);
        if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(OTHER_UID) != 0)
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
