// Version strings come from the vendor's answer and version folders from the disk. The input is
// lines: the current version, then the folder names in listing order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        const auto lf = text.find('\n');
        lines.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos) return lines;
        text.remove_prefix(lf + 1);
    }
}

// An accepted version names exactly one folder directly below the version store, the same on
// every OS, and is never taken for one of the store's own work folders.
void check_version_name(const std::string& version) {
    if (!orvo::check_version_name(version)) return;
    const auto folder = orvo::version_dir(version);
    fuzz::require(folder.parent_path() == orvo::versions_dir(), "a version stays one level down");
    fuzz::require(folder.filename() == version, "a version is one folder name as given");
    fuzz::require(fuzz::is_plain_on_windows(version), "Windows keeps a version as given");
    fuzz::require(!version.starts_with('.') && orvo::is_version_name(version),
                  "a version is never a work folder");
}

// Pruning keeps the KEEP_VERSIONS highest keys and the current version and removes the rest:
// a listing holds each name once.
void check_pruning(const std::vector<std::string>& names, const std::string& current) {
    const auto doomed = orvo::versions_to_remove(names, current);
    const std::set<std::string> removed(doomed.begin(), doomed.end());
    fuzz::require(removed.size() == doomed.size(), "a folder is removed once");
    fuzz::require(!removed.contains(current), "the current version stays");
    const std::size_t surplus = names.size() - std::min(names.size(), orvo::KEEP_VERSIONS);
    const bool current_listed = std::ranges::find(names, current) != names.end();
    fuzz::require(doomed.size() == surplus || (current_listed && doomed.size() + 1 == surplus),
                  "exactly the surplus is removed");
    for (const auto& name : doomed) {
        fuzz::require(std::ranges::find(names, name) != names.end(), "only listed folders go");
        const auto key = orvo::version_key(name);
        for (const auto& kept : names)
            if (!removed.contains(kept) && kept != current)
                fuzz::require(orvo::version_key(kept) >= key, "no kept version ranks lower");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = lines_of(fuzz::as_text(data, size));
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        check_version_name(lines[i]);
        if (i > 0 && seen.insert(lines[i]).second) names.push_back(lines[i]);
    }
    check_pruning(names, lines.front());
    return 0;
}
