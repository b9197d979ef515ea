#pragma once

// What every child this program starts gets on POSIX, the agent and the browser opener alike.

#include <spawn.h>

namespace skyloom {

// Adds to `actions` the closing of every descriptor above standard error in the child, so it
// keeps exactly its three standard ones whatever this process (or a library in it) has opened
// without close-on-exec. 0, or the error number.
int close_other_descriptors(posix_spawn_file_actions_t* actions);

}  // namespace skyloom
