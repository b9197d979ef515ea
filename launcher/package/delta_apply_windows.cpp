#include <windows.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/package/delta_apply.hpp"
#include "launcher/package/delta_decode.hpp"
#include "launcher/package/delta_reader.hpp"
#include "launcher/package/sha256.hpp"
#include "launcher/support/platform.hpp"

// Win32 has no openat, so entries are reached by whole \\?\ names. Each folder on the way is
// opened without following a reparse point and held open without delete sharing while the entry
// is used: held so, no folder of the chain can be renamed, removed or swapped for a link.

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

constexpr std::size_t COPY_BLOCK = std::size_t{1} << 20;
constexpr DWORD NO_DELETE_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::string os_error(DWORD error = ::GetLastError()) {
    return platform::error_text(std::error_code(static_cast<int>(error), std::system_category()));
}

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

class View {
  public:
    View() = default;
    View(void* data, std::size_t size) : data_(data), size_(size) {}
    View(View&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    View& operator=(View&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~View() {
        if (data_) ::UnmapViewOfFile(data_);
    }
    std::span<std::byte> bytes() const { return {static_cast<std::byte*>(data_), size_}; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(path.substr(start, slash - start));
    parts.push_back(path.substr(start));
    return parts;
}

bool is_plain(const BY_HANDLE_FILE_INFORMATION& info, bool folder) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    return ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// A folder itself, not a reparse point, held against renaming and removal.
std::expected<Handle, std::string> hold_folder(const fs::path& path) {
    Handle h(::CreateFileW(platform::long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           NO_DELETE_SHARING, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Failure(os_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return Failure(os_error());
    if (!is_plain(info, true))
        return Failure(platform::error_text(std::make_error_code(std::errc::not_a_directory)));
    return h;
}

// The place of an entry below `root`, with every folder on the way held; in the staging folder
// missing ones are made.
struct Place {
    std::vector<Handle> held;
    fs::path path;
};

std::expected<Place, std::string> place_of(const fs::path& root,
                                           const std::vector<std::string>& parts, bool create) {
    Place place;
    place.path = platform::long_path(root);
    auto top = hold_folder(place.path);
    if (!top) return Failure(top.error());
    place.held.push_back(std::move(*top));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        place.path /= platform::from_utf8(parts[i]);
        if (create && !::CreateDirectoryW(place.path.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return Failure(os_error());
        auto folder = hold_folder(place.path);
        if (!folder) return Failure(folder.error());
        place.held.push_back(std::move(*folder));
    }
    place.path /= platform::from_utf8(parts.back());
    return place;
}

struct Context {
    fs::path from;
    fs::path staging;
    const std::string* from_version;
    DeltaReader* reader;
    DeltaDecoder* decoder;
    std::span<std::byte> block;  // for copying unchanged files
    DeltaApplied applied;
};

struct Base {
    Place place;
    Handle file;
    std::uint64_t size = 0;
};

std::string changed(const Context& context, const DeltaEntry& entry) {
    return "the file " + entry.path + " of version " + *context.from_version + " was changed";
}

// The installed file an entry is built from, as a regular file of the version folder.
std::expected<Base, std::string> open_base(const Context& context, const DeltaEntry& entry) {
    auto place = place_of(context.from, split(entry.path), false);
    // Shared as the loader shares a running agent's file; what is used is checked as it is read.
    Handle file(place ? ::CreateFileW(place->path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                      : INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool sound = file.valid() && ::GetFileInformationByHandle(file.get(), &info) &&
                       ::GetFileType(file.get()) == FILE_TYPE_DISK && is_plain(info, false);
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (!sound || size > DELTA_MAX_FILE_BYTES)
        return Failure("the file " + entry.path + " of version " + *context.from_version +
                       " is missing or was changed");
    return Base{std::move(*place), std::move(file), size};
}

std::expected<Handle, std::string> create_file(const Context& context, const DeltaEntry& entry) {
    auto place = place_of(context.staging, split(entry.path), true);
    if (!place) return Failure("cannot create " + entry.path + ": " + place.error());
    Handle file(::CreateFileW(place->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!file.valid()) return Failure("cannot create " + entry.path + ": " + os_error());
    return file;
}

Done check_digest(const DeltaEntry& entry, Sha256& hash) {
    auto digest = hash.finish();
    if (!digest) return Failure(digest.error());
    if (*digest != entry.sha256) return Failure(entry.path + " does not match its digest");
    return {};
}

Done write_all(HANDLE file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), COPY_BLOCK));
        if (!::WriteFile(file, bytes.data(), n, &written, nullptr)) return Failure(os_error());
        if (written == 0) return Failure(os_error(ERROR_WRITE_FAULT));
        bytes = bytes.subspan(written);
    }
    return {};
}

// A piece of `file`; empty at its end.
std::expected<std::span<std::byte>, std::string> read_some(HANDLE file, std::span<std::byte> into) {
    DWORD got = 0;
    const auto n = static_cast<DWORD>(std::min<std::size_t>(into.size(), COPY_BLOCK));
    if (!::ReadFile(file, into.data(), n, &got, nullptr)) return Failure(os_error());
    return into.first(got);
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
    std::uint64_t copied = 0;
    for (;;) {
        auto piece = read_some(base->file.get(), context.block);
        if (!piece) return Failure("cannot read " + entry.path + ": " + piece.error());
        if (piece->empty()) break;
        if ((copied += piece->size()) > entry.size) return Failure(changed(context, entry));
        if (auto hashed = hash->update(*piece); !hashed) return hashed;
        if (auto written = write_all(out->get(), *piece); !written)
            return Failure("cannot write " + entry.path + ": " + written.error());
    }
    if (auto checked = check_digest(entry, *hash); !checked)
        return Failure(changed(context, entry));
    context.applied.bytes_written += copied;
    ++context.applied.files_same;
    return {};
}

// The installed file a patch applies to, read into memory and checked there: the patch then uses
// exactly the bytes that were checked.
std::expected<std::vector<std::byte>, std::string> checked_base(const Context& context,
                                                                const DeltaEntry& entry) {
    auto base = open_base(context, entry);
    if (!base) return Failure(base.error());
    std::vector<std::byte> bytes(static_cast<std::size_t>(base->size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto piece = read_some(base->file.get(), std::span(bytes).subspan(filled));
        if (!piece) return Failure("cannot read " + entry.path + ": " + piece.error());
        if (piece->empty()) return Failure(changed(context, entry));
        filled += piece->size();
    }
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    if (auto hashed = hash->update(bytes); !hashed) return Failure(hashed.error());
    auto digest = hash->finish();
    if (!digest) return Failure(digest.error());
    if (*digest != entry.base_sha256) return Failure(changed(context, entry));
    return bytes;
}

// The file at its full size on the disk, mapped: a full disk fails here, never while the pages
// are written.
std::expected<View, std::string> map_for_writing(HANDLE file, std::uint64_t size) {
    if (size == 0) return View();
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
        return Failure(os_error());
    Handle mapping(::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    if (!mapping.valid()) return Failure(os_error());
    void* data = ::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
    if (!data) return Failure(os_error());
    return View(data, static_cast<std::size_t>(size));
}

// A file decoded from its payload into its own mapped pages, which the system writes back and
// drops as it needs the memory.
Done decode_file(Context& context, const DeltaEntry& entry, std::span<const std::byte> reference,
                 bool patch) {
    auto out = create_file(context, entry);
    if (!out) return Failure(out.error());
    auto mapped = map_for_writing(out->get(), entry.size);
    if (!mapped) return Failure("cannot write " + entry.path + ": " + mapped.error());
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    const OnDecoded on_decoded = [&](std::span<const std::byte> piece) -> Done {
        return hash->update(piece);
    };
    const std::string kind = patch ? "the patch for " : "the payload of ";
    if (auto done = context.decoder->decode(*context.reader, entry.payload_size, mapped->bytes(),
                                            reference, on_decoded);
        !done)
        return Failure(kind + entry.path + " does not apply: " + done.error());
    if (auto checked = check_digest(entry, *hash); !checked) return checked;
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
    auto place = place_of(context.staging, split(entry.path), true);
    if (!place) return Failure("cannot create " + entry.path + ": " + place.error());
    if (!::CreateDirectoryW(place->path.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
        return Failure("cannot create " + entry.path + ": " + os_error());
    if (auto folder = hold_folder(place->path); !folder)
        return Failure("cannot create " + entry.path + ": " + folder.error());
    return {};
}

Done build_entry(Context& context, const DeltaEntry& entry) {
    switch (entry.kind) {
        case DeltaEntry::Kind::Folder:
            return make_folder(context, entry);
        case DeltaEntry::Kind::Link:
            // Making one takes a right most users lack; the whole package says so if it must.
            return Failure("cannot create " + entry.path + ": symbolic links cannot be made here");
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
    for (const fs::path& folder : {from_dir, staging}) {
        if (auto held = hold_folder(folder); !held)
            return Failure("cannot open " + platform::to_utf8_lossy(folder) + ": " + held.error());
    }
    const auto block = std::make_unique_for_overwrite<std::byte[]>(COPY_BLOCK);
    Context context{.from = from_dir,
                    .staging = staging,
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
    Handle file(::CreateFileW(platform::long_path(delta_file).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    const std::string opened = file.valid() ? "" : os_error();
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info) ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK || !is_plain(info, false))
        return Failure(std::string(DELTA_NOT_USED) + "cannot read the delta file " +
                       platform::to_utf8_lossy(delta_file) + ": " +
                       (opened.empty() ? "not a regular file" : opened));
    const auto block = std::make_unique_for_overwrite<std::byte[]>(COPY_BLOCK);
    const ReadPiece read = [&]() -> std::expected<std::span<const std::byte>, std::string> {
        auto piece = read_some(file.get(), std::span(block.get(), COPY_BLOCK));
        if (!piece) return Failure(piece.error());
        return std::span<const std::byte>(*piece);
    };
    return apply_delta(read, from_dir, staging, versions, limits);
}

}  // namespace orvo
