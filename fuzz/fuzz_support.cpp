/*
 * Stops the process on a broken promise, judges file names by Windows rules, and makes and clears
 * scratch folders. make_scratch_dir records each folder in a static registry, whose destructor
 * hands them to remove_tree at normal exit. That function and empty_folder call each other, one
 * level deeper each time. An abort runs no static destructors, so after fail the scratch folders
 * stay on disk.
 */
#include "fuzz/fuzz_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

namespace {

// Unpacked entries may carry any mode; the owner needs rwx on a folder to empty it.
void open_up(const fs::path& folder) {
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    // symlink_status reports a link as a link, so a link to a folder skips the descent and its
    // target keeps its content.
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
        open_up(path);
        empty_folder(path);
    }
    fs::remove(path, ec);
}

struct ScratchFolders {
    std::vector<fs::path> folders;
    ~ScratchFolders() {
        for (const auto& folder : folders) remove_tree(folder);
    }
};

ScratchFolders& scratch_folders() {
    static ScratchFolders registry;
    return registry;
}

}  // namespace

void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz: broken promise: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

bool is_plain_on_windows(std::string_view part) {
    if (part.empty() || part.find_first_of(":/\\<>\"|?*") != std::string_view::npos) return false;
    if (std::ranges::any_of(part, [](unsigned char c) { return c < 0x20; })) return false;
    if (part.back() == '.' || part.back() == ' ') return false;
    // A device name counts up to the first dot: "nul.tar.gz" gives NUL and is refused, while
    // "COM10" leaves the port "10" and passes.
    std::string base(part.substr(0, part.find('.')));
    std::ranges::transform(base, base.begin(), [](unsigned char c) { return std::toupper(c); });
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return false;
    if (!base.starts_with("COM") && !base.starts_with("LPT")) return true;
    const std::string port = base.substr(3);
    const bool digit = port.size() == 1 && std::isdigit(static_cast<unsigned char>(port[0]));
    return !(digit || port == "\u00b9" || port == "\u00b2" || port == "\u00b3");
}

fs::path make_scratch_dir() {
    // mkdtemp writes the chosen name over the X's, so this string must be writable and afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "skyloom-fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch folder");
    fs::path folder = fs::canonical(pattern);
    scratch_folders().folders.push_back(folder);
    return folder;
}

void empty_folder(const fs::path& folder) {
    open_up(folder);
    std::error_code ec;
    // Listed in full before any removal, because whether an iterator notices entries deleted
    // during its walk is unspecified.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(it->path());
    for (const auto& child : children) remove_tree(child);
}

}  // namespace fuzz
