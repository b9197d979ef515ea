#include "launcher/support/entry_names.hpp"

#include <algorithm>
#include <array>

namespace orvo {

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == y; });
}

// Windows opens the device instead of the file for these, whatever extension follows. The
// numbered ports include 0 and the superscript digits ¹ ² ³ (UTF-8 C2 B9, C2 B2, C2 B3).
bool is_device_name(std::string_view name) {
    const std::string_view base = name.substr(0, name.find('.'));
    static constexpr std::array<std::string_view, 4> PLAIN = {"CON", "PRN", "AUX", "NUL"};
    if (std::ranges::any_of(PLAIN, [&](auto device) { return equal_ignoring_case(base, device); }))
        return true;
    if (base.size() < 4 || !(equal_ignoring_case(base.substr(0, 3), "COM") ||
                             equal_ignoring_case(base.substr(0, 3), "LPT")))
        return false;
    const std::string_view number = base.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Windows refuses C0 controls and < > " | ? * in names; DEL and the C1 controls (UTF-8
// C2 80..C2 9F) are refused too, as they show as nothing or garble a listing.
bool has_forbidden_character(std::string_view name) {
    const auto forbidden = [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
               std::string_view(R"(<>"|?*)").find(c) != std::string_view::npos;
    };
    const bool c1_control = std::ranges::adjacent_find(name, [](char a, char b) {
                                return static_cast<unsigned char>(a) == 0xc2 &&
                                       static_cast<unsigned char>(b) >= 0x80 &&
                                       static_cast<unsigned char>(b) <= 0x9f;
                            }) != name.end();
    return c1_control || std::ranges::any_of(name, forbidden);
}

// Splits at "/" and calls `take` with each part that is not empty and not "."; stops early when
// `take` returns false.
template <class Take>
bool for_each_part(std::string_view path, Take take) {
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (!take(part)) return false;
    }
    return true;
}

}  // namespace

bool is_portable_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    return !has_forbidden_character(name) && !is_device_name(name);
}

std::optional<std::vector<std::string>> entry_parts(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    const bool all_portable = for_each_part(name, [&](std::string_view part) {
        if (!is_portable_name(part)) return false;
        parts.emplace_back(part);
        return true;
    });
    if (!all_portable || parts.empty()) return std::nullopt;
    return parts;
}

bool link_stays_inside(std::size_t link_depth, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t ups = 0;
    bool descended = false;
    return for_each_part(target, [&](std::string_view part) {
        if (part != "..") {
            descended = true;
            return is_portable_name(part);
        }
        return !descended && ++ups <= link_depth;
    });
}

unsigned package_entry_mode(unsigned requested, bool folder) {
    return (requested & 0755) | (folder ? 0700 : 0600);
}

}  // namespace orvo
