// Entry names and link targets come straight from the package. The input is an entry name, a
// line break and a link target; what the checks accept is judged by path arithmetic of its own.

#include "launcher/support/entry_names.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

void check_entry_name(std::string_view name) {
    fuzz::require(!orvo::is_portable_name(name) || fuzz::is_plain_on_windows(name),
                  "a portable name is one Windows keeps as given");
    const auto parts = orvo::entry_parts(name);
    if (!parts) return;
    fuzz::require(!parts->empty() && name.front() != '/', "an entry lies strictly below");
    for (const auto& part : *parts)
        fuzz::require(part != ".." && part != "." && fuzz::is_plain_on_windows(part),
                      "every part of an entry is a plain name");
    fuzz::require(orvo::entry_parts(joined(*parts)) == parts, "the parts name the same entry");
}

// Where the target leads from a link `depth` folders down, without links on the way: the
// number of folders below the destination, or nothing once it climbs above it.
std::optional<std::size_t> landing_depth(std::size_t depth, std::string_view target) {
    if (target.starts_with('/')) return std::nullopt;
    while (!target.empty()) {
        const auto slash = target.find('/');
        const auto part = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
        if (part == "..") {
            if (depth == 0) return std::nullopt;
            --depth;
        } else if (!part.empty() && part != ".") {
            if (!fuzz::is_plain_on_windows(part)) return std::nullopt;
            ++depth;
        }
    }
    return depth;
}

void check_link_target(std::size_t depth, std::string_view target) {
    if (!orvo::link_stays_inside(depth, target)) return;
    fuzz::require(!target.empty() && landing_depth(depth, target).has_value(),
                  "an accepted link lands at or below the destination through plain names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const auto lf = input.find('\n');
    const std::string_view name = input.substr(0, lf);
    const std::string_view target = lf == std::string_view::npos ? "" : input.substr(lf + 1);
    check_entry_name(name);
    const auto parts = orvo::entry_parts(name);
    const std::size_t depth = parts ? parts->size() - 1 : 0;
    for (std::size_t at : {depth, depth + 1, std::size_t{0}}) check_link_target(at, target);
    return 0;
}
