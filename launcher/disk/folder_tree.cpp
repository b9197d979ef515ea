#include "launcher/disk/folder_tree.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

namespace {

// Each flush waits for the disk; several at once let the disk take them in one go, and keep
// a file system journal's commits shared. A few threads are enough to keep it busy.
constexpr unsigned FLUSH_THREADS = 4;

// The folders still to be walked, shared by the flushing threads; memory holds these and one
// folder's listing per thread, never a list of every file of the tree.
class FlushWalk {
  public:
    explicit FlushWalk(fs::path root) { pending_.push_back(std::move(root)); }

    void work() {
        for (;;) {
            fs::path folder;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !pending_.empty() || busy_ == 0 || error_; });
                if (error_ || pending_.empty()) return;
                folder = std::move(pending_.back());
                pending_.pop_back();
                ++busy_;
            }
            auto flushed = flush_folder(folder);
            std::lock_guard lock(mutex_);
            --busy_;
            if (!flushed && !error_) error_ = flushed.error();
            changed_.notify_all();
        }
    }

    std::optional<std::string> error() const { return error_; }

  private:
    // Its files, then the folder itself; its sub-folders go to the pending ones.
    std::expected<void, std::string> flush_folder(const fs::path& folder) {
        auto found = list_folder(folder);
        if (!found) return failed(found.error());
        for (auto& child : *found) {
            if (child.type == fs::file_type::directory) {
                std::lock_guard lock(mutex_);
                pending_.push_back(std::move(child.path));
                changed_.notify_all();
            } else if (child.type == fs::file_type::regular) {
                if (auto flushed = flush_to_disk(child.path); !flushed) return flushed;
            }
        }
        return flush_to_disk(folder);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::path> pending_;
    unsigned busy_ = 0;
    std::optional<std::string> error_;
};

}  // namespace

std::expected<void, std::string> flush_tree(const fs::path& given) {
    FlushWalk walk(platform::long_path(given));
    {
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < FLUSH_THREADS; ++i) threads.emplace_back([&walk] { walk.work(); });
    }
    if (auto error = walk.error()) return Failure(*error);
    return {};
}

}  // namespace orvo
