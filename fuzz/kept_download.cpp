// What a broken download leaves in its kept file, and the two headers that say how much of the
// package an answer holds, come from outside: the file may have been cut, edited or left by
// another build, and the headers are the server's. The input is read as a Content-Length and a
// Content-Range value, each judged against a reading of its own, and written as a kept file:
// opening it must keep it exactly when it is well-formed for the address, hand back every byte
// after its first line, in bounded pieces, and take more bytes at its end.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_support.hpp"
#include "launcher/net/content_range.hpp"
#include "launcher/package/partial_download.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view URL = "http://vendor.example/p.tar.zst";
// A fixed "now", so that a seed's creation time stays young or old from run to run.
constexpr std::int64_t NOW = 1800000000;
constexpr std::chrono::seconds MAX_AGE{7 * 24 * 3600};
constexpr std::size_t MAX_PIECE = 131072;

// Digits only, as many as fit 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void check_content_length(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    fuzz::require(orvo::parse_content_length(text) == plain_number(digits),
                  "a Content-Length is an optional + and a 64-bit decimal number, nothing else");
}

void check_content_range(std::string_view text) {
    const auto range = orvo::parse_content_range(text);
    if (!range) return;
    fuzz::require(range->first <= range->last && (!range->total || range->last < *range->total),
                  "a range lies inside the package");
    const std::string again = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" +
                              (range->total ? std::to_string(*range->total) : "*");
    const auto reread = orvo::parse_content_range(again);
    fuzz::require(reread && reread->first == range->first && reread->last == range->last &&
                      reread->total == range->total,
                  "a range reads back as it was read");
}

std::string read_all(orvo::PartialFile& file) {
    std::string bytes;
    fuzz::require(file.rewind().has_value(), "a kept file can be read from its start");
    for (;;) {
        auto piece = file.read_piece();
        fuzz::require(piece.has_value(), "a kept file reads to its end");
        fuzz::require(piece->size() <= MAX_PIECE, "a kept file is read in bounded pieces");
        if (piece->empty()) return bytes;
        bytes.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
}

void check_kept_file(std::string_view input) {
    static const fs::path path = fuzz::make_scratch_dir() / ".partial-1.0.0";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(input.data(), input.size());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(NOW));

    auto kept = orvo::PartialFile::open_kept(path, std::string(URL), now, MAX_AGE);

    std::error_code ec;
    fuzz::require(fs::exists(path, ec) == kept.has_value(), "what cannot be continued is removed");
    if (!kept) return;
    const auto line_end = input.find('\n');
    fuzz::require(line_end != std::string_view::npos, "a kept file has an origin line");
    const std::string_view bytes = input.substr(line_end + 1);
    fuzz::require(!bytes.empty() && kept->kept() == bytes.size(), "the kept count is the file's");
    fuzz::require(kept->origin().url == URL && kept->resumable(), "only this address is continued");
    const std::int64_t created = kept->origin().created;
    fuzz::require(
        created <= NOW && static_cast<std::uint64_t>(NOW) - static_cast<std::uint64_t>(created) <
                              static_cast<std::uint64_t>(MAX_AGE.count()),
        "only a young part is continued");
    fuzz::require(!kept->origin().size || *kept->origin().size >= bytes.size(),
                  "a part is never longer than its package");
    fuzz::require(read_all(*kept) == bytes, "the kept bytes come back as they were");
    const std::byte more[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
    fuzz::require(kept->append(more).has_value() && kept->kept() == bytes.size() + 3,
                  "a kept file grows at its end");
    fuzz::require(read_all(*kept) == std::string(bytes) + "\x01\x02\x03",
                  "what was added follows the kept bytes");
    kept->discard();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_content_length(input);
    check_content_range(input);
    check_kept_file(input);
    return 0;
}
