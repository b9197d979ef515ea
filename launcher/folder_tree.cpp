#include "launcher/folder_tree.hpp"

#include <system_error>
#include <vector>

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

std::expected<std::vector<fs::path>, std::string> children(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path());
    if (ec) return Failure(ec.message());
    return found;
}

// A name directly below `root` that nothing holds yet.
fs::path free_name(const fs::path& root, unsigned& counter) {
    for (;;) {
        fs::path candidate = root / (".removing-" + std::to_string(counter++));
        std::error_code ec;
        if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
    }
}

// Empties `folder` (`root` or a folder directly below it): files and links go, sub-folders move
// up to directly below `root` and join `pending`.
std::expected<void, std::string> empty_folder(const fs::path& folder, const fs::path& root,
                                              unsigned& counter, std::vector<fs::path>& pending) {
    auto found = children(folder);
    if (!found) return Failure(found.error());
    std::error_code ec;
    for (const auto& child : *found) {
        if (!is_real_folder(child)) {
            fs::remove(child, ec);
        } else if (folder == root) {
            pending.push_back(child);
        } else {
            pending.push_back(free_name(root, counter));
            fs::rename(child, pending.back(), ec);
        }
        if (ec) return Failure(ec.message());
    }
    return {};
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& root) {
    std::error_code ec;
    if (!is_real_folder(root)) {
        fs::remove(root, ec);
        if (ec) return Failure(ec.message());
        return {};
    }
    unsigned counter = 0;
    std::vector<fs::path> pending;
    if (auto emptied = empty_folder(root, root, counter, pending); !emptied) return emptied;
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        if (auto emptied = empty_folder(folder, root, counter, pending); !emptied) return emptied;
        fs::remove(folder, ec);
        if (ec) return Failure(ec.message());
    }
    fs::remove(root, ec);
    if (ec) return Failure(ec.message());
    return {};
}

std::expected<void, std::string> flush_tree(const fs::path& root) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::regular) files.push_back(it->path());
        if (type == fs::file_type::directory) folders.push_back(it->path());
    }
    if (ec) return Failure(ec.message());
    folders.push_back(root);
    // One file after the other, each flush would wait for the disk alone.
    for (const auto& file : files) start_flush(file);
    for (const auto* list : {&files, &folders})
        for (const auto& path : *list)
            if (auto flushed = flush_to_disk(path); !flushed) return flushed;
    return {};
}

}  // namespace orvo
