#pragma once

// The one file a package download is written to: it is hashed as it arrives, unpacked from,
// and, when the download breaks off, kept so that the next attempt can continue it. It lies
// under the versions folder, named so that it is never taken for a version, and there is at
// most one, for the version in flight. Its first line is a JSON object saying where the bytes
// came from; the package bytes follow.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Older kept bytes are not trusted to be a part of what the vendor serves now.
inline constexpr std::chrono::hours PARTIAL_MAX_AGE{24 * 7};

struct PartialOrigin {
    std::string url;
    // Sent back in If-Range: the server's strong ETag, else its Last-Modified.
    std::string validator;
    // When the first byte was asked for, in seconds since the epoch.
    std::int64_t created = 0;
    // The whole package's length, when the server announced it.
    std::optional<std::uint64_t> size;
};

std::filesystem::path partial_path(std::string_view version);

// Removes the kept files of every version but `version`: only the version in flight may keep one.
void remove_other_partials(std::string_view version);

class PartialFile {
  public:
    // The partial at `path` when it may continue a download of `url` at `now`. Anything else
    // found there (from another URL, too old or from the future, damaged, not a plain file, or
    // never meant to be continued) is removed.
    static std::optional<PartialFile> open_kept(const std::filesystem::path& path,
                                                const std::string& url,
                                                std::chrono::system_clock::time_point now,
                                                std::chrono::seconds max_age);

    // A new, owner-only file in place of whatever was at `path`. Without a validator in `origin`
    // it holds this download only and is never continued. The failure is the OS's description.
    static std::expected<PartialFile, std::string> create(const std::filesystem::path& path,
                                                          const PartialOrigin& origin);

    const PartialOrigin& origin() const { return origin_; }
    std::uint64_t kept() const { return kept_; }
    bool resumable() const { return !origin_.validator.empty(); }

    // Reads the kept package bytes from their start, one piece per call of `read_piece` (valid
    // until the next call), never more than one piece in memory; empty at their end.
    std::expected<void, std::string> rewind();
    std::expected<std::span<const std::byte>, std::string> read_piece();

    // Adds bytes at the end. On a failure (the OS's description) the file is cut back to what
    // it held before, still a beginning of the package; when even that fails, it is removed.
    std::expected<void, std::string> append(std::span<const std::byte> bytes);

    // Flushes what the file holds to the disk, so that a later attempt may trust it after a
    // power cut. The failure is the OS's description.
    std::expected<void, std::string> flush();

    // Closes and removes the file.
    void discard();

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, Closer>;

    bool cut_back();

    PartialFile(File file, std::filesystem::path path, PartialOrigin origin,
                std::uint64_t header_bytes, std::uint64_t kept);

    File file_;
    std::filesystem::path path_;
    PartialOrigin origin_;
    std::uint64_t header_bytes_ = 0;
    std::uint64_t kept_ = 0;
    std::uint64_t read_ = 0;  // kept bytes handed out since the last rewind
    std::vector<std::byte> piece_;
    bool at_end_ = true;  // C streams need a seek between reading and writing
};

}  // namespace orvo
