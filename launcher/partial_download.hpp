#pragma once

// What a broken package download leaves behind so that the next attempt can continue it: one
// file per version under the versions folder, named so that it is never taken for a version.
// Its first line is a JSON object saying where the bytes came from; the package bytes follow.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

class PartialFile {
  public:
    // The partial at `path` when it may continue a download of `url` at `now`. Anything else
    // found there (from another URL, too old, damaged, not a plain file) is removed.
    static std::optional<PartialFile> open_kept(const std::filesystem::path& path,
                                                const std::string& url,
                                                std::chrono::system_clock::time_point now,
                                                std::chrono::seconds max_age);

    // A new, owner-only partial in place of whatever was at `path`; absent when it cannot be
    // written, and the download then goes on in memory only.
    static std::optional<PartialFile> create(const std::filesystem::path& path,
                                             const PartialOrigin& origin);

    const PartialOrigin& origin() const { return origin_; }
    std::uint64_t kept() const { return kept_; }

    // Hands the kept package bytes over in pieces, in order, while `take` returns true.
    std::expected<void, std::string> read_kept(
        const std::function<bool(std::span<const std::byte>)>& take);

    // False once a write has failed: the file is then removed, as it may no longer hold a
    // beginning of the package.
    bool append(std::span<const std::byte> bytes);

    // Closes and removes the file.
    void discard();

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, Closer>;

    PartialFile(File file, std::filesystem::path path, PartialOrigin origin,
                std::uint64_t header_bytes, std::uint64_t kept);

    File file_;
    std::filesystem::path path_;
    PartialOrigin origin_;
    std::uint64_t header_bytes_ = 0;
    std::uint64_t kept_ = 0;
    bool at_end_ = true;  // C streams need a seek between reading and writing
};

}  // namespace orvo
