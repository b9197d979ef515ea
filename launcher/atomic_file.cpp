#include "launcher/atomic_file.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvo {
namespace fs = std::filesystem;
namespace {

std::atomic<unsigned> temp_counter{0};

#ifdef _WIN32

using NativeId = DWORD;
NativeId process_id() {
    return ::GetCurrentProcessId();
}

std::string last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message();
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

enum class Created { Yes, Exists, Failed };

Created create_new(const fs::path& temp, Handle& out) {
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_EXISTS ? Created::Exists : Created::Failed;
    out.reset(h);
    return Created::Yes;
}

std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes,
                                                 const fs::path&) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr))
            return std::unexpected(last_error());
        bytes.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file.get())) return std::unexpected(last_error());
    HANDLE h = file.release();
    if (!::CloseHandle(h)) return std::unexpected(last_error());
    return {};
}

void remove_temp(const fs::path& temp) {
    ::DeleteFileW(temp.c_str());
}

void sync_folder(const fs::path&) {}

std::expected<std::string, std::string> read_all(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    Handle file(h);
    std::string content;
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(last_error());
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

#else

using NativeId = pid_t;
NativeId process_id() {
    return ::getpid();
}

std::string last_error() {
    return std::error_code(errno, std::system_category()).message();
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};
using Handle = Fd;

enum class Created { Yes, Exists, Failed };

Created create_new(const fs::path& temp, Handle& out) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
    out = Fd(fd);
    return Created::Yes;
}

// A file that is being replaced may hold a secret (the agent's token) and be private to its
// owner; the new file must not be more readable than the old one.
std::expected<void, std::string> keep_mode(const Fd& file, const fs::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0) return {};
    if (::fchmod(file.get(), existing.st_mode & 07777) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes,
                                                 const fs::path& target) {
    if (auto kept = keep_mode(file, target); !kept) return kept;
    while (!bytes.empty()) {
        ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(file.get()) != 0) return std::unexpected(last_error());
    if (::close(file.release()) != 0) return std::unexpected(last_error());
    return {};
}

void remove_temp(const fs::path& temp) {
    ::unlink(temp.c_str());
}

// Makes the rename itself durable; a failure here leaves a complete file either way.
void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

std::expected<std::string, std::string> read_all(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(last_error());
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

#endif

fs::path temp_name(const fs::path& path) {
    fs::path name(".");
    name += path.filename().native();
    name += "." + std::to_string(process_id()) + "-" + std::to_string(temp_counter++) + ".tmp";
    return path.parent_path() / name;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view bytes) {
    // Names are unique per process; another process's leftovers are stepped over.
    fs::path temp;
    Handle file;
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(path);
        Created created = create_new(temp, file);
        if (created == Created::Yes) break;
        if (created == Created::Failed || attempt >= 100) return std::unexpected(last_error());
    }
    if (auto written = write_and_flush(std::move(file), bytes, path); !written) {
        remove_temp(temp);
        return written;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        remove_temp(temp);
        return std::unexpected(ec.message());
    }
    sync_folder(path.parent_path());
    return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    try {
        return read_all(path);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace orvo
