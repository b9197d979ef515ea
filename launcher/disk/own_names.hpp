#pragma once

// The names this program keeps in its own folders (the locks, the socket, the kept download)
// may hold anything a crash, another process or another user left there. What is not ours is
// never opened, followed or written into: it is cleared away and the name is used afresh.

#include <filesystem>

struct stat;

namespace orvo {

// A regular file of this user's with no second name: the only kind this program writes into.
// A hard link is another file's name as well, and writing through it would change that file.
bool is_own_file(const struct stat& info);

// Clears what was found at `path` (`found` is its lstat) unless something else has taken the
// name since: a file, link, FIFO, socket or device is unlinked (never what a link points at),
// an empty folder removed, and a folder with something in it moved aside to
// `<name>.moved-<pid>-<time>`. Done while the parent folder is locked, so that two starts never
// clear away what the other has just made there. The caller looks again afterwards.
void clear_away(const std::filesystem::path& path, const struct stat& found);

}  // namespace orvo
