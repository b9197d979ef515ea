#include <windows.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/package/delta_apply_os.hpp"
#include "launcher/support/platform.hpp"

// Win32 has no openat, so entries are reached by whole \\?\ names. Each folder on the way is
// opened without following a reparse point and held open without delete sharing while the entry
// is used: held so, no folder of the chain can be renamed, removed or swapped for a link.

namespace orvo::delta_os {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

// The most one ReadFile or WriteFile call is asked for.
constexpr std::size_t IO_BLOCK = std::size_t{1} << 20;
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

// A file opened for reading, with the folders on its way held while it is read.
class WindowsInput final : public InputFile {
  public:
    WindowsInput(Place place, Handle file, std::uint64_t size)
        : place_(std::move(place)), file_(std::move(file)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::expected<std::span<std::byte>, std::string> read_some(std::span<std::byte> into) override {
        DWORD got = 0;
        const auto n = static_cast<DWORD>(std::min<std::size_t>(into.size(), IO_BLOCK));
        if (!::ReadFile(file_.get(), into.data(), n, &got, nullptr)) return Failure(os_error());
        return into.first(got);
    }

  private:
    Place place_;
    Handle file_;
    std::uint64_t size_;
};

// What `file` is, where it is a plain file on the disk.
std::optional<BY_HANDLE_FILE_INFORMATION> plain_file_info(const Handle& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info) ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK || !is_plain(info, false))
        return std::nullopt;
    return info;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

class WindowsOutput final : public OutputFile {
  public:
    explicit WindowsOutput(Handle file) : file_(std::move(file)) {}

    Done write_all(std::span<const std::byte> bytes) override {
        while (!bytes.empty()) {
            DWORD written = 0;
            const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), IO_BLOCK));
            if (!::WriteFile(file_.get(), bytes.data(), n, &written, nullptr))
                return Failure(os_error());
            if (written == 0) return Failure(os_error(ERROR_WRITE_FAULT));
            bytes = bytes.subspan(written);
        }
        return {};
    }

    // The file at its full size on the disk, mapped: a full disk fails here, never while the
    // pages are written, which the system writes back and drops as it needs the memory.
    std::expected<std::span<std::byte>, std::string> map(const DeltaEntry& entry) override {
        if (entry.size == 0) return std::span<std::byte>();
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(entry.size);
        if (!::SetFileInformationByHandle(file_.get(), FileEndOfFileInfo, &end, sizeof end))
            return Failure("cannot write " + entry.path + ": " + os_error());
        Handle mapping(::CreateFileMappingW(file_.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
        if (!mapping.valid()) return Failure("cannot write " + entry.path + ": " + os_error());
        void* data = ::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
        if (!data) return Failure("cannot write " + entry.path + ": " + os_error());
        view_ = MappedBytes({static_cast<std::byte*>(data), static_cast<std::size_t>(entry.size)},
                            [](std::span<std::byte> bytes) { ::UnmapViewOfFile(bytes.data()); });
        return view_.bytes();
    }

    void decoded(std::size_t) override {}

    // Files here carry no mode.
    Done finish(const DeltaEntry&) override { return {}; }

  private:
    Handle file_;
    MappedBytes view_;
};

class WindowsFolders final : public Folders {
  public:
    WindowsFolders(fs::path from, fs::path staging)
        : from_(std::move(from)), staging_(std::move(staging)) {}

    std::unique_ptr<InputFile> open_base(const std::string& path) override {
        auto place = place_of(from_, split(path), false);
        if (!place) return nullptr;
        // Shared as the loader shares a running agent's file; what is used is checked as it is
        // read.
        Handle file(::CreateFileW(place->path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        auto info = plain_file_info(file);
        if (!info || size_of(*info) > DELTA_MAX_FILE_BYTES) return nullptr;
        return std::make_unique<WindowsInput>(std::move(*place), std::move(file), size_of(*info));
    }

    std::expected<std::unique_ptr<OutputFile>, std::string> create_file(
        const std::string& path) override {
        auto place = place_of(staging_, split(path), true);
        if (!place) return Failure(place.error());
        Handle file(::CreateFileW(place->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
        if (!file.valid()) return Failure(os_error());
        return std::make_unique<WindowsOutput>(std::move(file));
    }

    Done make_folder(const DeltaEntry& entry) override {
        auto place = place_of(staging_, split(entry.path), true);
        if (!place) return Failure(place.error());
        if (!::CreateDirectoryW(place->path.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return Failure(os_error());
        if (auto folder = hold_folder(place->path); !folder) return Failure(folder.error());
        return {};
    }

    // Making one takes a right most users lack; the whole package says so if it must.
    Done make_link(const DeltaEntry&) override {
        return Failure("symbolic links cannot be made here");
    }

  private:
    fs::path from_;
    fs::path staging_;
};

}  // namespace

std::expected<std::unique_ptr<Folders>, std::string> open_folders(const fs::path& from_dir,
                                                                  const fs::path& staging) {
    for (const fs::path& folder : {from_dir, staging}) {
        if (auto held = hold_folder(folder); !held)
            return Failure("cannot open " + platform::to_utf8_lossy(folder) + ": " + held.error());
    }
    return std::make_unique<WindowsFolders>(from_dir, staging);
}

std::expected<std::unique_ptr<InputFile>, std::string> open_delta_file(const fs::path& delta_file) {
    Handle file(::CreateFileW(platform::long_path(delta_file).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    const std::string opened = file.valid() ? "" : os_error();
    auto info = plain_file_info(file);
    if (!info)
        return Failure("cannot read the delta file " + platform::to_utf8_lossy(delta_file) + ": " +
                       (opened.empty() ? "not a regular file" : opened));
    return std::make_unique<WindowsInput>(Place{}, std::move(file), size_of(*info));
}

}  // namespace orvo::delta_os
