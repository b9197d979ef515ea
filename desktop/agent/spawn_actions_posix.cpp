/*
 * On glibc 2.34 or newer, one close-from action starting at descriptor 3 covers every higher
 * number.
 */
#include "desktop/agent/spawn_actions_posix.hpp"

#include <unistd.h>

namespace skyloom {

int close_other_descriptors(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
    (void)actions;
    return 0;
#endif
}

}  // namespace skyloom
