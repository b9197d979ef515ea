#include "launcher/atomic_file.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/own_names.hpp"
#endif

#include "launcher/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;
namespace {

std::atomic<unsigned> temp_counter{0};

const std::string NOT_REGULAR = "not a regular file";
const std::string TOO_LARGE = "file is larger than 1 MiB";

#ifdef _WIN32

using NativeId = DWORD;
NativeId process_id() {
    return ::GetCurrentProcessId();
}

std::string last_error() {
    return platform::error_text({static_cast<int>(::GetLastError()), std::system_category()});
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

enum class Created { Yes, Exists, Failed };

// New files inherit the folder's access rules; there is no mode to carry over.
Created create_new(const fs::path& temp, const fs::path&, Handle& out) {
    HANDLE h = ::CreateFileW(platform::long_path(temp).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_EXISTS ? Created::Exists : Created::Failed;
    out.reset(h);
    return Created::Yes;
}

std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes) {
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
    ::DeleteFileW(platform::long_path(temp).c_str());
}

// CREATE_NEW fails on any existing name, a link included, and opens nothing through it.
Created create_exclusive(const fs::path& path, Handle& out) {
    return create_new(path, path, out);
}

// The attributes a user or the agent may have set on the file (hidden, say) carry over.
void keep_attributes(const fs::path& temp, const fs::path& target) {
    DWORD existing = ::GetFileAttributesW(platform::long_path(target).c_str());
    if (existing == INVALID_FILE_ATTRIBUTES) return;
    DWORD kept = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE);
    if (kept != 0) ::SetFileAttributesW(platform::long_path(temp).c_str(), kept);
}

// Another program (the agent) may hold the file open without delete sharing for a moment;
// Windows then refuses the rename. Such refusals are retried for a while, anything else not.
constexpr auto MOVE_RETRY_FOR = std::chrono::seconds(2);
constexpr auto MOVE_RETRY_PAUSE = std::chrono::milliseconds(20);

bool is_transient(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

// Written through, so the new name is on the disk when this returns, not only the new bytes.
std::expected<void, std::string> move_into_place(const fs::path& temp, const fs::path& target) {
    keep_attributes(temp, target);
    auto give_up = std::chrono::steady_clock::now() + MOVE_RETRY_FOR;
    const fs::path from = platform::long_path(temp);
    const fs::path to = platform::long_path(target);
    while (!::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = ::GetLastError();
        if (!is_transient(code) || std::chrono::steady_clock::now() >= give_up) {
            ::SetLastError(code);
            return std::unexpected(last_error());
        }
        std::this_thread::sleep_for(MOVE_RETRY_PAUSE);
    }
    return {};
}

void sync_folder(const fs::path&) {}

// Access denied still means the process exists.
bool process_alive(NativeId pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

std::expected<std::string, std::string> read_all(const fs::path& path) {
    HANDLE h = ::CreateFileW(platform::long_path(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    Handle file(h);
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(NOT_REGULAR);
    std::string content;
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(last_error());
        if (got == 0) return content;
        content.append(buffer, got);
        if (content.size() > MAX_READ_BYTES) return std::unexpected(TOO_LARGE);
    }
}

#else

const std::string NOT_OWN = "the file belongs to another user";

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

// The file may hold a secret (the agent's token), and so may its temporary: that is created
// owner-only, or with the bits of the file it replaces, never more readable for a moment. The
// umask may narrow a replaced file's bits at creation; they are restored before any byte lands.
Created create_new(const fs::path& temp, const fs::path& model, Handle& out) {
    // Only bits of a file of the user's own count: never those of what a link points at.
    struct stat existing {};
    const bool replacing =
        !model.empty() && ::lstat(model.c_str(), &existing) == 0 && is_own_file(existing);
    const mode_t mode = replacing ? existing.st_mode & 07777 : 0600;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
    out = Fd(fd);
    if (replacing && ::fchmod(fd, mode) != 0) {
        const int error = errno;
        out = Fd();
        ::unlink(temp.c_str());
        errno = error;
        return Created::Failed;
    }
    return Created::Yes;
}

std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes) {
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

// O_EXCL fails on any existing name, a dangling link included; the mode is set after the open
// because the umask may have narrowed it, and nothing is written before it holds.
Created create_exclusive(const fs::path& path, Handle& out) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
    out = Fd(fd);
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        out = Fd();
        ::unlink(path.c_str());
        errno = error;
        return Created::Failed;
    }
    return Created::Yes;
}

std::expected<void, std::string> move_into_place(const fs::path& temp, const fs::path& target) {
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Makes the rename itself durable; a failure here leaves a complete file either way.
void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// Access denied still means the process exists.
bool process_alive(NativeId pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::expected<void, std::string> check_regular(const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return std::unexpected(std::error_code(EISDIR, std::system_category()).message());
    if (!S_ISREG(info.st_mode)) return std::unexpected(NOT_REGULAR);
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_READ_BYTES)
        return std::unexpected(TOO_LARGE);
    return {};
}

// Opening a FIFO would wait for a writer and opening a device may act on it, so only what is a
// regular file before and after the open is read; non-blocking in case it was swapped between.
// Through a link only to a file of the user's own: another user's file is never read in.
std::expected<std::string, std::string> read_all(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    if (auto regular = check_regular(info); !regular) return std::unexpected(regular.error());
    if (info.st_uid != ::geteuid()) return std::unexpected(NOT_OWN);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return std::unexpected(last_error());
    if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
    if (auto regular = check_regular(info); !regular) return std::unexpected(regular.error());
    if (info.st_uid != ::geteuid()) return std::unexpected(NOT_OWN);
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
        // The file may grow while it is read.
        if (content.size() > MAX_READ_BYTES) return std::unexpected(TOO_LARGE);
    }
}

#endif

const fs::path::string_type TEMP_SUFFIX = fs::path(".tmp").native();

fs::path temp_name(const fs::path& path) {
    fs::path name(".");
    name += path.filename().native();
    name += "." + std::to_string(process_id()) + "-" + std::to_string(temp_counter++);
    name += TEMP_SUFFIX;
    return path.parent_path() / name;
}

// The writer's process id when `entry` is named like a temporary of `target` (see temp_name).
std::optional<NativeId> temp_owner(const fs::path::string_type& entry,
                                   const fs::path::string_type& target) {
    const auto prefix = fs::path(".").native() + target + fs::path(".").native();
    if (entry.size() <= prefix.size() + TEMP_SUFFIX.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(TEMP_SUFFIX))
        return std::nullopt;
    const auto middle =
        entry.substr(prefix.size(), entry.size() - prefix.size() - TEMP_SUFFIX.size());
    const auto dash = middle.find('-');
    if (dash == 0 || dash == middle.npos || dash + 1 == middle.size()) return std::nullopt;
    std::uintmax_t pid = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (i == dash) continue;
        if (middle[i] < '0' || middle[i] > '9') return std::nullopt;
        if (i < dash) pid = pid * 10 + static_cast<std::uintmax_t>(middle[i] - '0');
        if (pid > static_cast<std::uintmax_t>(std::numeric_limits<NativeId>::max()))
            return std::nullopt;
    }
    if (pid == 0) return std::nullopt;
    return static_cast<NativeId>(pid);
}

// A writer killed between creating its temporary and renaming it leaves a complete or partial
// copy behind, perhaps holding the token. Those of a process that is gone are ours to remove;
// a live process may be writing its own right now, and this process's are never stale.
void remove_stale_temps(const fs::path& path) {
    std::error_code ec;
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto owner = temp_owner(it->path().filename().native(), path.filename().native());
        if (!owner || *owner == process_id() || process_alive(*owner)) continue;
        std::error_code kind_ec;
        if (it->symlink_status(kind_ec).type() == fs::file_type::regular) remove_temp(it->path());
    }
}

std::expected<void, std::string> replace_with(const fs::path& path, std::string_view bytes,
                                              const fs::path& model) {
    remove_stale_temps(path);
    // Names are unique per process; a live process's temporaries are stepped over.
    fs::path temp;
    Handle file;
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(path);
        Created created = create_new(temp, model, file);
        if (created == Created::Yes) break;
        if (created == Created::Failed || attempt >= 100) return std::unexpected(last_error());
    }
    if (auto written = write_and_flush(std::move(file), bytes); !written) {
        remove_temp(temp);
        return written;
    }
    if (auto moved = move_into_place(temp, path); !moved) {
        remove_temp(temp);
        return moved;
    }
    sync_folder(path.parent_path());
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view bytes) {
    return replace_with(path, bytes, path);
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                       const fs::path& model) {
    return replace_with(path, bytes, model);
}

std::expected<void, std::string> write_private_file_atomically(const fs::path& path,
                                                               std::string_view bytes) {
    return replace_with(path, bytes, fs::path());
}

bool is_other_users_file(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid != ::geteuid();
#endif
}

std::expected<bool, std::string> create_file_exclusively(const fs::path& path,
                                                         std::string_view bytes) {
    Handle file;
    switch (create_exclusive(path, file)) {
        case Created::Exists:
            return false;
        case Created::Failed:
            return std::unexpected(last_error());
        case Created::Yes:
            break;
    }
    if (auto written = write_and_flush(std::move(file), bytes); !written) {
        remove_temp(path);
        return std::unexpected(written.error());
    }
    sync_folder(path.parent_path());
    return true;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    try {
        return read_all(path);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace orvo
