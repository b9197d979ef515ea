/*
 * Keeps an unfinished package on disk as one line of JSON followed by the bytes received, and lets
 * a later attempt pick it up. A PartialFile comes from open_kept, which accepts or removes what it
 * finds, or from create, which starts afresh. Both leave the stream at its end, ready for append;
 * reading back needs rewind before read_piece, and append ends the reading. The count of kept
 * bytes grows only after a whole piece was written, so a failed write can be cut back to it.
 */
#include "launcher/package/partial_download.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/data/paths.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/package/partial_file_os.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Version names never begin with a dot, so the store never takes this file for a version.
constexpr std::string_view PARTIAL_PREFIX = ".partial-";
// The origin line: a URL of a few KiB fits, and nothing larger is read before the bytes.
constexpr std::size_t MAX_HEADER = 16384;
constexpr std::size_t READ_PIECE = 131072;

using partial_file_os::last_error;
using partial_file_os::open_own_file;
using partial_file_os::remove_quietly;

// JSON escapes line breaks inside strings, so the first \n in the file is the one added here, and
// read_origin can split on it.
std::string origin_line(const PartialOrigin& origin) {
    json line = {{"url", origin.url}, {"validator", origin.validator}, {"created", origin.created}};
    if (origin.size) line["size"] = *origin.size;
    return line.dump() + "\n";
}

std::optional<PartialOrigin> parse_origin(std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto url = value.find("url");
    const auto validator = value.find("validator");
    const auto created = value.find("created");
    const auto size = value.find("size");
    // An empty validator is refused: create may write one, and this is what makes open_kept remove
    // such a file instead of continuing it.
    if (url == value.end() || !url->is_string() || validator == value.end() ||
        !validator->is_string() || validator->get_ref<const std::string&>().empty() ||
        created == value.end() || !created->is_number_integer() ||
        (size != value.end() && !size->is_number_unsigned()))
        return std::nullopt;
    PartialOrigin origin{.url = url->get<std::string>(),
                         .validator = validator->get<std::string>(),
                         .created = created->get<std::int64_t>()};
    if (size != value.end()) origin.size = size->get<std::uint64_t>();
    return origin;
}

// The origin line and its length in bytes, read from the start of `file`.
std::optional<std::pair<PartialOrigin, std::uint64_t>> read_origin(std::FILE* file) {
    std::vector<char> head(MAX_HEADER);
    const std::size_t got = std::fread(head.data(), 1, head.size(), file);
    const std::string_view text(head.data(), got);
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto origin = parse_origin(text.substr(0, end));
    if (!origin) return std::nullopt;
    // The line break counts as header: with it at index 120, the package bytes start at offset
    // 121.
    return std::pair{std::move(*origin), std::uint64_t{end + 1}};
}

// In whole seconds, so that no creation time in the file, however far off, can overflow: the
// difference of two 64-bit values with created <= now always fits 64 bits unsigned.
bool young_enough(const PartialOrigin& origin, std::chrono::system_clock::time_point now,
                  std::chrono::seconds max_age) {
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A creation time ahead of the clock has to be refused before the subtraction, which would
    // wrap. With a limit of 600 seconds, an age of 599 passes and 600 does not.
    if (max_age.count() <= 0 || origin.created > now_s) return false;
    const std::uint64_t age =
        static_cast<std::uint64_t>(now_s) - static_cast<std::uint64_t>(origin.created);
    return age < static_cast<std::uint64_t>(max_age.count());
}

}  // namespace

fs::path partial_path(std::string_view version) {
    return versions_dir() / (std::string(PARTIAL_PREFIX) + std::string(version));
}

void remove_other_partials(std::string_view version) {
    const fs::path kept = partial_path(version);
    std::error_code ec;
    // Paths are gathered first and removed after the walk, so the folder does not change under the
    // iterator. A listing error ends the walk, and what was found until then is still removed.
    std::vector<fs::path> others;
    for (fs::directory_iterator it(versions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = platform::to_utf8(it->path().filename());
        if (name && name->starts_with(PARTIAL_PREFIX) && it->path() != kept)
            others.push_back(it->path());
    }
    for (const auto& other : others) remove_quietly(other);
}

PartialFile::PartialFile(File file, fs::path path, PartialOrigin origin, std::uint64_t header_bytes,
                         std::uint64_t kept)
    : file_(std::move(file)),
      path_(std::move(path)),
      origin_(std::move(origin)),
      header_bytes_(header_bytes),
      kept_(kept) {}

std::optional<PartialFile> PartialFile::open_kept(const fs::path& path, const std::string& url,
                                                  std::chrono::system_clock::time_point now,
                                                  std::chrono::seconds max_age) {
    if (entry_type(path) == fs::file_type::not_found) return std::nullopt;
    std::string why;
    File file(open_own_file(path, false, why));
    // Each step runs only if the one before succeeded, so once a size is there the test below may
    // use origin as well.
    auto origin = file ? read_origin(file.get()) : std::nullopt;
    auto size = origin ? partial_file_os::seek_to_end(file.get()) : std::nullopt;
    // A file with nothing past its header is refused before the subtraction, which could otherwise
    // wrap. With a 121-byte header and a recorded size of 1000, a file of 1121 bytes can be
    // accepted and one of 1122 cannot.
    if (!size || origin->first.url != url || !young_enough(origin->first, now, max_age) ||
        *size <= origin->second ||
        (origin->first.size && *size - origin->second > *origin->first.size)) {
        file.reset();
        remove_quietly(path);
        return std::nullopt;
    }
    return PartialFile(std::move(file), path, std::move(origin->first), origin->second,
                       *size - origin->second);
}

std::expected<PartialFile, std::string> PartialFile::create(const fs::path& path,
                                                            const PartialOrigin& origin) {
    const std::string line = origin_line(origin);
    // read_origin looks no further than MAX_HEADER for the line break, so a longer line could not
    // be read back.
    if (line.size() > MAX_HEADER) return std::unexpected("the package address is too long");
    remove_quietly(path);
    std::error_code ec;
    create_private_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    std::string why;
    File file(open_own_file(path, true, why));
    if (!file) return std::unexpected(std::move(why));
    if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size()) {
        // Taken before closing and removing, which can overwrite the error.
        std::string reason = last_error();
        file.reset();
        remove_quietly(path);
        return std::unexpected(std::move(reason));
    }
    return PartialFile(std::move(file), path, origin, line.size(), 0);
}

std::expected<void, std::string> PartialFile::rewind() {
    if (!file_ || std::fseek(file_.get(), static_cast<long>(header_bytes_), SEEK_SET) != 0)
        return std::unexpected("cannot read the kept download");
    at_end_ = false;
    read_ = 0;
    return {};
}

std::expected<std::span<const std::byte>, std::string> PartialFile::read_piece() {
    if (!file_ || at_end_) return std::unexpected("cannot read the kept download");
    piece_.resize(READ_PIECE);
    // 300000 kept bytes come as 131072, 131072 and 37856, then as an empty piece. The bound is
    // kept_, not the end of the file, so a file that has become shorter shows up as an error.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kept_ - read_, READ_PIECE));
    const std::size_t got = std::fread(piece_.data(), 1, want, file_.get());
    if (got != want) return std::unexpected("the kept download ends early");
    read_ += got;
    return std::span<const std::byte>(piece_.data(), got);
}

std::expected<void, std::string> PartialFile::append(std::span<const std::byte> bytes) {
    if (!file_) return std::unexpected("the kept download is gone");
    // Needed only after a rewind. If the seek fails, the write position is unknown, so the file is
    // given up.
    if (!at_end_ && !partial_file_os::seek_to_end(file_.get())) {
        std::string reason = last_error();
        discard();
        return std::unexpected(std::move(reason));
    }
    at_end_ = true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        std::string reason = last_error();
        if (!cut_back()) discard();
        return std::unexpected(std::move(reason));
    }
    kept_ += bytes.size();
    return {};
}

// The stream is unbuffered, so after a failed write nothing is pending that could land later;
// what part of the piece did land goes, and the file ends where the last whole piece did.
bool PartialFile::cut_back() {
    std::clearerr(file_.get());
    // If 200 bytes of a 500-byte piece landed behind a 121-byte header and 1000 kept bytes, the
    // file is cut from 1321 back to 1121.
    const std::uint64_t good = header_bytes_ + kept_;
    // Cutting does not move the stream's position; without the seek the next write would leave a
    // gap before it.
    return partial_file_os::cut_to(file_.get(), good) &&
           partial_file_os::seek_to_end(file_.get()).has_value();
}

std::expected<void, std::string> PartialFile::flush() {
    if (!file_) return std::unexpected("the kept download is gone");
    const bool flushed = partial_file_os::flush_to_disk(file_.get());
    if (!flushed) return std::unexpected(last_error());
    return {};
}

void PartialFile::discard() {
    // From here on rewind, read_piece, append and flush report a failure, as file_ is empty. The
    // removal goes by name, so a second call would take away whatever then stands at path_.
    file_.reset();
    remove_quietly(path_);
}

}  // namespace orvo
