#include "launcher/disk/folder_tree.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "launcher/support/platform.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

Failure failed(const std::error_code& error) {
    return Failure(platform::error_text(error));
}

// A name directly below `root` that nothing holds yet.
fs::path free_name(const fs::path& root, unsigned& counter) {
    for (;;) {
        fs::path candidate = root / (".removing-" + std::to_string(counter++));
        if (entry_type(candidate) == fs::file_type::not_found) return candidate;
    }
}

// Empties `folder` (`root` or a folder directly below it): files and links go, sub-folders move
// up to directly below `root` and join `pending`.
std::expected<void, std::string> empty_folder(const fs::path& folder, const fs::path& root,
                                              unsigned& counter, std::vector<fs::path>& pending) {
    auto found = list_folder(folder);
    if (!found) return failed(found.error());
    for (const auto& child : *found) {
        std::error_code ec;
        if (child.type != fs::file_type::directory) {
            ec = remove_entry(child.path);
        } else if (folder == root) {
            open_up_folder(child.path);
            pending.push_back(child.path);
        } else {
            // Moving a folder to another parent rewrites its "..", which takes its write bit.
            open_up_folder(child.path);
            pending.push_back(free_name(root, counter));
            ec = rename_entry(child.path, pending.back());
        }
        if (ec) return failed(ec);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& given) {
    const fs::path root = platform::long_path(given);
    const auto type = entry_type(root);
    if (type == fs::file_type::not_found) return {};
    if (type != fs::file_type::directory) {
        if (auto ec = remove_entry(root)) return failed(ec);
        return {};
    }
    open_up_folder(root);
    unsigned counter = 0;
    std::vector<fs::path> pending;
    if (auto emptied = empty_folder(root, root, counter, pending); !emptied) return emptied;
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        if (auto emptied = empty_folder(folder, root, counter, pending); !emptied) return emptied;
        if (auto ec = remove_entry(folder)) return failed(ec);
    }
    if (auto ec = remove_entry(root)) return failed(ec);
    return {};
}

std::expected<void, std::string> flush_tree(const fs::path& given) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders{platform::long_path(given)};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        auto found = list_folder(folders[i]);
        if (!found) return failed(found.error());
        for (auto& child : *found) {
            if (child.type == fs::file_type::regular) files.push_back(std::move(child.path));
            if (child.type == fs::file_type::directory) folders.push_back(std::move(child.path));
        }
    }
    // One file after the other, each flush would wait for the disk alone.
    for (const auto& file : files) start_flush(file);
    for (const auto& file : files)
        if (auto flushed = flush_to_disk(file); !flushed) return flushed;
    // Deepest first, the root last.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        if (auto flushed = flush_to_disk(*folder); !flushed) return flushed;
    return {};
}

}  // namespace orvo
