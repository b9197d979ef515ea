#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "desktop/agent/open_url.hpp"
#include "desktop/agent/spawn_actions_posix.hpp"

extern char** environ;

namespace skyloom {

namespace {

// The opener and the browser it may start live on after this program: they must hold none of
// its pipes or files.
bool spawn_opener(const std::string& url, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    const bool spawned =
        close_other_descriptors(&actions) == 0 &&
        ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

}  // namespace

bool open_url(const std::string& url) {
    if (!is_openable_url(url)) return false;
    pid_t pid = -1;
    if (!spawn_opener(url, pid)) return false;
    // xdg-open ends once a browser has the address, and fails when it finds none.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace skyloom
