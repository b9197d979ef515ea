#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/package/delta_apply.hpp"
#include "launcher/package/delta_decode.hpp"
#include "launcher/package/delta_reader.hpp"
#include "launcher/package/sha256.hpp"
#include "launcher/support/entry_names.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

constexpr std::size_t COPY_BLOCK = std::size_t{1} << 20;
// Decoded pages further back than this leave the process's memory as the file grows; zstd reads
// them back from the page cache when a match reaches that far.
constexpr std::size_t RESIDENT_OUTPUT = std::size_t{2} << 20;

std::string os_error(int error = errno) {
    return platform::error_text(std::error_code(error, std::system_category()));
}

class Mapping {
  public:
    Mapping() = default;
    Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~Mapping() {
        if (data_) ::munmap(data_, size_);
    }
    std::span<std::byte> bytes() const { return {static_cast<std::byte*>(data_), size_}; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

std::expected<Mapping, std::string> map_for_writing(int fd, std::size_t size) {
    if (size == 0) return Mapping();
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return Failure(os_error());
    return Mapping(data, size);
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(path.substr(start, slash - start));
    parts.push_back(path.substr(start));
    return parts;
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<Fd, std::string> open_folder(const fs::path& path) {
    Fd fd(::open(path.c_str(), FOLDER_FLAGS));
    if (fd.get() < 0) return Failure("cannot open " + path.string() + ": " + os_error());
    return fd;
}

// The folder holding the entry's last part, each folder on the way opened without following a
// link; in the staging folder missing ones are made (owner-only, as a package's are).
std::expected<Fd, std::string> parent_of(int root, const std::vector<std::string>& parts,
                                         bool create) {
    Fd at(::dup(root));
    if (at.get() < 0) return Failure(os_error());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const bool made = create && ::mkdirat(at.get(), parts[i].c_str(), 0700) == 0;
        if (create && !made && errno != EEXIST) return Failure(os_error());
        Fd next(::openat(at.get(), parts[i].c_str(), FOLDER_FLAGS));
        // Owner-only whatever the umask: the owner must be able to fill it.
        if (next.get() < 0 || (made && ::fchmod(next.get(), 0700) != 0)) return Failure(os_error());
        at = std::move(next);
    }
    return at;
}

struct Context {
    Fd from;
    Fd staging;
    const std::string* from_version;
    DeltaReader* reader;
    DeltaDecoder* decoder;
    std::span<std::byte> block;  // for copying unchanged files
    DeltaApplied applied;
};

// The installed file an entry is built from, as a regular file of the version folder.
struct Base {
    Fd fd;
    std::uint64_t size = 0;
};

std::string changed(const Context& context, const DeltaEntry& entry) {
    return "the file " + entry.path + " of version " + *context.from_version + " was changed";
}

std::expected<Base, std::string> open_base(const Context& context, const DeltaEntry& entry) {
    const auto parts = split(entry.path);
    auto parent = parent_of(context.from.get(), parts, false);
    Fd fd(parent ? ::openat(parent->get(), parts.back().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                 : -1);
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > DELTA_MAX_FILE_BYTES)
        return Failure("the file " + entry.path + " of version " + *context.from_version +
                       " is missing or was changed");
    return Base{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<Fd, std::string> create_file(const Context& context, const DeltaEntry& entry) {
    const auto parts = split(entry.path);
    auto parent = parent_of(context.staging.get(), parts, true);
    if (!parent) return Failure("cannot create " + entry.path + ": " + parent.error());
    Fd fd(::openat(parent->get(), parts.back().c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Failure("cannot create " + entry.path + ": " + os_error());
    return fd;
}

Done finish_file(const DeltaEntry& entry, int fd, Sha256& hash) {
    auto digest = hash.finish();
    if (!digest) return Failure(digest.error());
    if (*digest != entry.sha256) return Failure(entry.path + " does not match its digest");
    if (::fchmod(fd, package_entry_mode(entry.mode, false)) != 0)
        return Failure("cannot set the mode of " + entry.path + ": " + os_error());
    return {};
}

Done write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Failure(os_error());
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// An unchanged file, copied in blocks and checked as it is copied.
Done copy_same(Context& context, const DeltaEntry& entry) {
    auto base = open_base(context, entry);
    if (!base) return Failure(base.error());
    if (base->size != entry.size) return Failure(changed(context, entry));
    auto out = create_file(context, entry);
    if (!out) return Failure(out.error());
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    const std::span<std::byte> block = context.block;
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(base->fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure("cannot read " + entry.path + ": " + os_error());
        if (n == 0) break;
        const auto piece = block.first(static_cast<std::size_t>(n));
        if ((copied += piece.size()) > entry.size) return Failure(changed(context, entry));
        if (auto hashed = hash->update(piece); !hashed) return hashed;
        if (auto written = write_all(out->get(), piece); !written)
            return Failure("cannot write " + entry.path + ": " + written.error());
    }
    auto digest = hash->finish();
    if (!digest) return Failure(digest.error());
    if (*digest != entry.sha256) return Failure(changed(context, entry));
    if (::fchmod(out->get(), package_entry_mode(entry.mode, false)) != 0)
        return Failure("cannot set the mode of " + entry.path + ": " + os_error());
    context.applied.bytes_written += copied;
    ++context.applied.files_same;
    return {};
}

// The installed file a patch applies to, read into memory and checked there: the patch then uses
// exactly the bytes that were checked, whatever happens to the file meanwhile.
std::expected<std::vector<std::byte>, std::string> checked_base(const Context& context,
                                                                const DeltaEntry& entry) {
    auto base = open_base(context, entry);
    if (!base) return Failure(base.error());
    std::vector<std::byte> bytes(static_cast<std::size_t>(base->size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(base->fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure("cannot read " + entry.path + ": " + os_error());
        if (n == 0) return Failure(changed(context, entry));
        filled += static_cast<std::size_t>(n);
    }
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    if (auto hashed = hash->update(bytes); !hashed) return Failure(hashed.error());
    auto digest = hash->finish();
    if (!digest) return Failure(digest.error());
    if (*digest != entry.base_sha256) return Failure(changed(context, entry));
    return bytes;
}

// A file decoded from its payload into its own mapped pages; the disk space is taken first, so
// a full disk is an error here and never a fault while the pages are written.
Done decode_file(Context& context, const DeltaEntry& entry, std::span<const std::byte> reference,
                 bool patch) {
    auto out = create_file(context, entry);
    if (!out) return Failure(out.error());
    if (entry.size > 0) {
        if (const int rc = ::posix_fallocate(out->get(), 0, static_cast<off_t>(entry.size));
            rc != 0)
            return Failure("cannot write " + entry.path + ": " + os_error(rc));
    }
    auto mapped = map_for_writing(out->get(), static_cast<std::size_t>(entry.size));
    if (!mapped) return Failure("cannot map " + entry.path + ": " + mapped.error());
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    const std::span<std::byte> bytes = mapped->bytes();
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t decoded = 0;
    std::size_t released = 0;
    const OnDecoded on_decoded = [&](std::span<const std::byte> piece) -> Done {
        decoded += piece.size();
        if (decoded - released >= 2 * RESIDENT_OUTPUT) {
            const std::size_t upto = (decoded - RESIDENT_OUTPUT) / page * page;
            // From the start: matches that reached back have brought earlier pages in again.
            ::madvise(bytes.data(), upto, MADV_DONTNEED);
            released = upto;
        }
        return hash->update(piece);
    };
    const std::string kind = patch ? "the patch for " : "the payload of ";
    if (auto done = context.decoder->decode(*context.reader, entry.payload_size, bytes, reference,
                                            on_decoded);
        !done)
        return Failure(kind + entry.path + " does not apply: " + done.error());
    if (auto finished = finish_file(entry, out->get(), *hash); !finished) return finished;
    context.applied.bytes_written += entry.size;
    return {};
}

Done patch_file(Context& context, const DeltaEntry& entry) {
    auto base = checked_base(context, entry);
    if (!base) return Failure(base.error());
    if (auto done = decode_file(context, entry, *base, true); !done) return done;
    ++context.applied.files_patched;
    return {};
}

Done make_folder(Context& context, const DeltaEntry& entry) {
    const auto parts = split(entry.path);
    auto parent = parent_of(context.staging.get(), parts, true);
    const char* name = parts.back().c_str();
    if (!parent || (::mkdirat(parent->get(), name, 0700) != 0 && errno != EEXIST))
        return Failure("cannot create " + entry.path + ": " +
                       (parent ? os_error() : parent.error()));
    Fd folder(::openat(parent->get(), name, FOLDER_FLAGS));
    if (folder.get() < 0 || ::fchmod(folder.get(), package_entry_mode(entry.mode, true)) != 0)
        return Failure("cannot create " + entry.path + ": " + os_error());
    return {};
}

Done make_link(Context& context, const DeltaEntry& entry) {
    const auto parts = split(entry.path);
    auto parent = parent_of(context.staging.get(), parts, true);
    if (!parent || ::symlinkat(entry.target.c_str(), parent->get(), parts.back().c_str()) != 0)
        return Failure("cannot create " + entry.path + ": " +
                       (parent ? os_error() : parent.error()));
    return {};
}

Done build_entry(Context& context, const DeltaEntry& entry) {
    switch (entry.kind) {
        case DeltaEntry::Kind::Folder:
            return make_folder(context, entry);
        case DeltaEntry::Kind::Link:
            return make_link(context, entry);
        case DeltaEntry::Kind::File:
            break;
    }
    switch (entry.source) {
        case DeltaEntry::Source::Same:
            return copy_same(context, entry);
        case DeltaEntry::Source::Patch:
            return patch_file(context, entry);
        case DeltaEntry::Source::Whole:
            break;
    }
    if (auto done = decode_file(context, entry, {}, false); !done) return done;
    ++context.applied.files_whole;
    return {};
}

std::expected<DeltaApplied, std::string> apply(const ReadPiece& delta, const fs::path& from_dir,
                                               const fs::path& staging,
                                               const DeltaVersions& versions,
                                               const ExtractLimits& limits) {
    DeltaReader reader(delta);
    auto manifest = reader.read_manifest(limits);
    if (!manifest) return Failure(manifest.error());
    if (manifest->from_version != versions.from || manifest->to_version != versions.to)
        return Failure("the delta leads from " + manifest->from_version + " to " +
                       manifest->to_version + ", not from " + versions.from + " to " + versions.to);
    auto decoder = DeltaDecoder::create();
    if (!decoder) return Failure(decoder.error());
    auto from = open_folder(from_dir);
    if (!from) return Failure(from.error());
    auto into = open_folder(staging);
    if (!into) return Failure(into.error());
    const auto block = std::make_unique_for_overwrite<std::byte[]>(COPY_BLOCK);
    Context context{.from = std::move(*from),
                    .staging = std::move(*into),
                    .from_version = &versions.from,
                    .reader = &reader,
                    .decoder = &*decoder,
                    .block = std::span(block.get(), COPY_BLOCK),
                    .applied = {}};
    for (const DeltaEntry& entry : manifest->entries) {
        if (auto built = build_entry(context, entry); !built) return Failure(built.error());
    }
    if (auto ended = reader.expect_end(); !ended) return Failure(ended.error());
    context.applied.delta_bytes = reader.consumed();
    return context.applied;
}

}  // namespace

std::expected<DeltaApplied, std::string> apply_delta(const ReadPiece& delta,
                                                     const fs::path& from_dir,
                                                     const fs::path& staging,
                                                     const DeltaVersions& versions,
                                                     const ExtractLimits& limits) {
    try {
        auto applied = apply(delta, from_dir, staging, versions, limits);
        if (!applied) return Failure(std::string(DELTA_NOT_USED) + applied.error());
        return applied;
    } catch (const std::exception& e) {
        return Failure(std::string(DELTA_NOT_USED) + e.what());
    }
}

std::expected<DeltaApplied, std::string> apply_delta_file(const fs::path& delta_file,
                                                          const fs::path& from_dir,
                                                          const fs::path& staging,
                                                          const DeltaVersions& versions,
                                                          const ExtractLimits& limits) {
    Fd fd(::open(delta_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Failure(std::string(DELTA_NOT_USED) + "cannot read the delta file " +
                       delta_file.string() + ": " +
                       (fd.get() < 0 ? os_error() : "not a regular file"));
    const auto block = std::make_unique_for_overwrite<std::byte[]>(COPY_BLOCK);
    const ReadPiece read = [&]() -> std::expected<std::span<const std::byte>, std::string> {
        for (;;) {
            const ssize_t n = ::read(fd.get(), block.get(), COPY_BLOCK);
            if (n >= 0) return std::span<const std::byte>(block.get(), static_cast<std::size_t>(n));
            if (errno != EINTR) return Failure(os_error());
        }
    };
    return apply_delta(read, from_dir, staging, versions, limits);
}

}  // namespace orvo
