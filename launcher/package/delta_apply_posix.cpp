#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/package/delta_apply_os.hpp"
#include "launcher/support/entry_names.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

namespace orvo::delta_os {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

// Decoded pages further back than this leave the process's memory as the file grows; zstd reads
// them back from the page cache when a match reaches that far.
constexpr std::size_t RESIDENT_OUTPUT = std::size_t{2} << 20;

std::string os_error(int error = errno) {
    return platform::error_text(std::error_code(error, std::system_category()));
}

std::expected<MappedBytes, std::string> map_for_writing(int fd, std::size_t size) {
    if (size == 0) return MappedBytes();
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return Failure(os_error());
    return MappedBytes({static_cast<std::byte*>(data), size},
                       [](std::span<std::byte> bytes) { ::munmap(bytes.data(), bytes.size()); });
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

class PosixInput final : public InputFile {
  public:
    PosixInput(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::expected<std::span<std::byte>, std::string> read_some(std::span<std::byte> into) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), into.data(), into.size());
            if (n >= 0) return into.first(static_cast<std::size_t>(n));
            if (errno != EINTR) return Failure(os_error());
        }
    }

  private:
    Fd fd_;
    std::uint64_t size_;
};

class PosixOutput final : public OutputFile {
  public:
    explicit PosixOutput(Fd fd) : fd_(std::move(fd)) {}

    Done write_all(std::span<const std::byte> bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Failure(os_error());
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::expected<std::span<std::byte>, std::string> map(const DeltaEntry& entry) override {
        if (entry.size > 0) {
            if (const int rc = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(entry.size));
                rc != 0)
                return Failure("cannot write " + entry.path + ": " + os_error(rc));
        }
        auto mapped = map_for_writing(fd_.get(), static_cast<std::size_t>(entry.size));
        if (!mapped) return Failure("cannot map " + entry.path + ": " + mapped.error());
        mapping_ = std::move(*mapped);
        return mapping_.bytes();
    }

    void decoded(std::size_t total) override {
        if (total - released_ < 2 * RESIDENT_OUTPUT) return;
        const std::size_t upto = (total - RESIDENT_OUTPUT) / page_ * page_;
        // From the start: matches that reached back have brought earlier pages in again.
        ::madvise(mapping_.bytes().data(), upto, MADV_DONTNEED);
        released_ = upto;
    }

    Done finish(const DeltaEntry& entry) override {
        if (::fchmod(fd_.get(), package_entry_mode(entry.mode, false)) != 0)
            return Failure("cannot set the mode of " + entry.path + ": " + os_error());
        return {};
    }

  private:
    Fd fd_;
    MappedBytes mapping_;
    std::size_t page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t released_ = 0;
};

class PosixFolders final : public Folders {
  public:
    PosixFolders(Fd from, Fd staging) : from_(std::move(from)), staging_(std::move(staging)) {}

    std::unique_ptr<InputFile> open_base(const std::string& path) override {
        const auto parts = split(path);
        auto parent = parent_of(from_.get(), parts, false);
        Fd fd(parent ? ::openat(parent->get(), parts.back().c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                     : -1);
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > DELTA_MAX_FILE_BYTES)
            return nullptr;
        return std::make_unique<PosixInput>(std::move(fd),
                                            static_cast<std::uint64_t>(info.st_size));
    }

    std::expected<std::unique_ptr<OutputFile>, std::string> create_file(
        const std::string& path) override {
        const auto parts = split(path);
        auto parent = parent_of(staging_.get(), parts, true);
        if (!parent) return Failure(parent.error());
        Fd fd(::openat(parent->get(), parts.back().c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return Failure(os_error());
        return std::make_unique<PosixOutput>(std::move(fd));
    }

    Done make_folder(const DeltaEntry& entry) override {
        const auto parts = split(entry.path);
        auto parent = parent_of(staging_.get(), parts, true);
        if (!parent) return Failure(parent.error());
        const char* name = parts.back().c_str();
        if (::mkdirat(parent->get(), name, 0700) != 0 && errno != EEXIST)
            return Failure(os_error());
        Fd folder(::openat(parent->get(), name, FOLDER_FLAGS));
        if (folder.get() < 0 || ::fchmod(folder.get(), package_entry_mode(entry.mode, true)) != 0)
            return Failure(os_error());
        return {};
    }

    Done make_link(const DeltaEntry& entry) override {
        const auto parts = split(entry.path);
        auto parent = parent_of(staging_.get(), parts, true);
        if (!parent) return Failure(parent.error());
        if (::symlinkat(entry.target.c_str(), parent->get(), parts.back().c_str()) != 0)
            return Failure(os_error());
        return {};
    }

  private:
    Fd from_;
    Fd staging_;
};

}  // namespace

std::expected<std::unique_ptr<Folders>, std::string> open_folders(const fs::path& from_dir,
                                                                  const fs::path& staging) {
    auto from = open_folder(from_dir);
    if (!from) return Failure(from.error());
    auto into = open_folder(staging);
    if (!into) return Failure(into.error());
    return std::make_unique<PosixFolders>(std::move(*from), std::move(*into));
}

std::expected<std::unique_ptr<InputFile>, std::string> open_delta_file(const fs::path& delta_file) {
    Fd fd(::open(delta_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Failure("cannot read the delta file " + delta_file.string() + ": " +
                       (fd.get() < 0 ? os_error() : "not a regular file"));
    return std::make_unique<PosixInput>(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

}  // namespace orvo::delta_os
