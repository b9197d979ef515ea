/*
 * Replaces whole files by way of a temporary, and creates files that must not exist yet. For a
 * replacement, leftovers of dead writers are cleared first, then a temporary beside the target is
 * written and flushed, renamed over it, and the folder is flushed last. The replacing functions
 * differ only in the model file whose permission bits they pass on. Exclusive creation uses no
 * temporary and writes under the final name.
 */
#include "launcher/disk/atomic_file.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "launcher/disk/atomic_file_os.hpp"
#include "launcher/disk/folder_tree.hpp"

namespace orvo {
namespace fs = std::filesystem;
using namespace atomic_file_os;
namespace {

// Atomic, so that threads writing at once draw different numbers and never share a temporary name.
std::atomic<unsigned> temp_counter{0};

const fs::path::string_type TEMP_SUFFIX = fs::path(".tmp").native();

// For "dir/orvo.json" in process 4242 the first name is "dir/.orvo.json.4242-0.tmp". It stays in
// the target's folder so that the rename does not cross file systems. temp_owner parses this form,
// so the two must change together.
fs::path temp_name(const fs::path& path) {
    fs::path name(".");
    name += path.filename().native();
    name += "." + std::to_string(process_id()) + "-" + std::to_string(temp_counter++);
    name += TEMP_SUFFIX;
    return path.parent_path() / name;
}

// The writer's process id when `entry` is named like a temporary of `target` (see temp_name).
std::optional<NativeId> temp_owner(const fs::path::string_type& entry,
                                   const fs::path::string_type& target) {
    const auto prefix = fs::path(".").native() + target + fs::path(".").native();
    // The length test keeps prefix and suffix from sharing characters: for target "a", ".a.tmp"
    // starts with ".a." and ends with ".tmp", but its 6 characters are fewer than the 8 needed. It
    // also keeps the subtraction below from wrapping.
    if (entry.size() <= prefix.size() + TEMP_SUFFIX.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(TEMP_SUFFIX))
        return std::nullopt;
    const auto middle =
        entry.substr(prefix.size(), entry.size() - prefix.size() - TEMP_SUFFIX.size());
    const auto dash = middle.find('-');
    if (dash == 0 || dash == middle.npos || dash + 1 == middle.size()) return std::nullopt;
    std::uintmax_t pid = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (i == dash) continue;
        if (middle[i] < '0' || middle[i] > '9') return std::nullopt;
        if (i < dash) pid = pid * 10 + static_cast<std::uintmax_t>(middle[i] - '0');
        // Tested after each digit, so a long run of digits is refused before the sum can wrap.
        if (pid > static_cast<std::uintmax_t>(std::numeric_limits<NativeId>::max()))
            return std::nullopt;
    }
    // POSIX kill takes 0 as the caller's process group, not as one process.
    if (pid == 0) return std::nullopt;
    return static_cast<NativeId>(pid);
}

// A writer killed between creating its temporary and renaming it leaves a complete or partial
// copy behind, perhaps holding the token. Those of a process that is gone are ours to remove;
// a live process may be writing its own right now, and this process's are never stale.
void remove_stale_temps(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto entries = list_folder(folder);
    // Clearing up is optional: the write goes ahead even when the folder cannot be listed.
    if (!entries) return;
    for (const auto& entry : *entries) {
        auto owner = temp_owner(entry.path.filename().native(), path.filename().native());
        // A leftover whose process id now belongs to another live process stays until a later
        // write finds that id gone.
        if (!owner || *owner == process_id() || process_alive(*owner)) continue;
        if (entry.type == fs::file_type::regular) remove_temp(entry.path);
    }
}

std::expected<void, std::string> replace_with(const fs::path& path, std::string_view bytes,
                                              const fs::path& model) {
    remove_stale_temps(path);
    // Names are unique per process; a live process's temporaries are stepped over.
    fs::path temp;
    Handle file;
    // A name can be taken by a killed process that had this same id. Each attempt draws a new
    // number, and the 101st failure gives up.
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(path);
        Created created = create_new(temp, model, file);
        if (created == Created::Yes) break;
        if (created == Created::Failed || attempt >= 100) return std::unexpected(last_error());
    }
    // The handle is moved in, so it is closed before the temporary is removed or renamed; Windows
    // opens it unshared, which would block both.
    if (auto written = write_and_flush(std::move(file), bytes); !written) {
        remove_temp(temp);
        return written;
    }
    if (auto moved = move_into_place(temp, path); !moved) {
        remove_temp(temp);
        return moved;
    }
    // The temporary's name is gone by now, so a failure here has nothing to remove.
    return sync_folder(path.parent_path());
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view bytes) {
    return replace_with(path, bytes, path);
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                       const fs::path& model) {
    return replace_with(path, bytes, model);
}

std::expected<void, std::string> write_private_file_atomically(const fs::path& path,
                                                               std::string_view bytes) {
    // With an empty model, create_new looks at no existing file's bits.
    return replace_with(path, bytes, fs::path());
}

bool is_other_users_file(const fs::path& path) {
    // Qualified because the using-directive makes both functions of this name visible here.
    return atomic_file_os::is_other_users_file(path);
}

// A rename could replace a file that appeared meanwhile, so the OS's exclusive creation decides
// between racing callers.
std::expected<bool, std::string> create_file_exclusively(const fs::path& path,
                                                         std::string_view bytes) {
    Handle file;
    switch (create_exclusive(path, file)) {
        case Created::Exists:
            return false;
        case Created::Failed:
            return std::unexpected(last_error());
        case Created::Yes:
            break;
    }
    // From here on the file at `path` is this call's own, so a failure may remove it; the returns
    // above must not.
    if (auto written = write_and_flush(std::move(file), bytes); !written) {
        remove_temp(path);
        return std::unexpected(written.error());
    }
    // Unlike in replace_with, the file is taken away again, so that a retry is not answered with
    // false.
    if (auto synced = sync_folder(path.parent_path()); !synced) {
        remove_temp(path);
        return std::unexpected(synced.error());
    }
    return true;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    try {
        return read_all(path);
    } catch (const std::exception& e) {
        // Exceptions, such as running out of memory while the content grows, become an ordinary
        // failure for the caller.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace orvo
