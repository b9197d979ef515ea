#include "tests/support/file_faults.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

struct Armed {
    FileFault fault;
    int skipped = 0;
    int failures = 0;
};

std::mutex mutex;
std::vector<Armed> armed;  // innermost last
std::atomic<bool> any_armed{false};

std::string fd_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string at_path(int dirfd, const char* path) {
    if (path == nullptr) return {};
    if (path[0] == '/' || dirfd == AT_FDCWD) return path;
    return fd_path(dirfd) + "/" + path;
}

// True when this call is to fail; errno is then set. A slowing fault waits here, unlocked.
bool strikes(FileCall call, const std::string& a, const std::string& b = {}) {
    const int saved = errno;
    int delay_ms = 0;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : armed) {
            const auto matches = [&entry](const std::string& path) {
                if (entry.fault.whole) return path == entry.fault.path_part;
                return !path.empty() && path.find(entry.fault.path_part) != std::string::npos;
            };
            if (entry.fault.call != call || (!matches(a) && !matches(b))) continue;
            if (entry.skipped < entry.fault.skip) {
                ++entry.skipped;
                break;
            }
            ++entry.failures;
            if (entry.fault.error == 0) {
                delay_ms = entry.fault.delay_ms;
                break;
            }
            errno = entry.fault.error;
            return true;
        }
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    errno = saved;
    return false;
}

}  // namespace

ScopedFileFault::ScopedFileFault(FileFault fault) {
    std::lock_guard lock(mutex);
    index_ = armed.size();
    armed.push_back({.fault = std::move(fault)});
    any_armed = true;
}

ScopedFileFault::~ScopedFileFault() {
    std::lock_guard lock(mutex);
    armed.resize(index_);
    any_armed = !armed.empty();
}

int ScopedFileFault::failed() const {
    std::lock_guard lock(mutex);
    return armed[index_].failures;
}

}  // namespace testsupport

using testsupport::FileCall;
using testsupport::strikes;

// ThreadSanitizer's runtime opens files through these very hooks while it prints a report, from
// inside its own locks: instrumented code on that way would be checked again and wait on those
// locks for ever. So the hooks are built without instrumentation, and they only read: the C
// library's functions are found before main runs, before any thread, and the hooks' own locks and
// allocations (in `strikes`) are reached only by a call that writes while a fault is armed.
#define NOT_CHECKED __attribute__((no_sanitize_thread))

namespace {

struct RealCalls {
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    int (*openat64)(int, const char*, int, ...);
    ssize_t (*write)(int, const void*, size_t);
    size_t (*fwrite)(const void*, size_t, size_t, FILE*);
    int (*fsync)(int);
    int (*syncfs)(int);
    int (*rename)(const char*, const char*);
    int (*renameat2)(int, const char*, int, const char*, unsigned);
};

RealCalls real{};

template <typename F>
NOT_CHECKED F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor(101))) NOT_CHECKED void find_real_calls() {
    real = {.open = next<decltype(real.open)>("open"),
            .open64 = next<decltype(real.open64)>("open64"),
            .openat = next<decltype(real.openat)>("openat"),
            .openat64 = next<decltype(real.openat64)>("openat64"),
            .write = next<decltype(real.write)>("write"),
            .fwrite = next<decltype(real.fwrite)>("fwrite"),
            .fsync = next<decltype(real.fsync)>("fsync"),
            .syncfs = next<decltype(real.syncfs)>("syncfs"),
            .rename = next<decltype(real.rename)>("rename"),
            .renameat2 = next<decltype(real.renameat2)>("renameat2")};
}

// A call made before the functions are found (by a library's own start-up) looks its function
// up itself, and stores nothing.
template <typename F>
NOT_CHECKED F resolved(F found, const char* name) {
    return found != nullptr ? found : next<F>(name);
}

NOT_CHECKED bool fault_armed() {
    return testsupport::any_armed.load(std::memory_order_relaxed);
}

// Only calls that create or write a file count as opening here: reads never fill a disk.
NOT_CHECKED bool writes(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
}

NOT_CHECKED mode_t mode_arg(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

NOT_CHECKED int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && fault_armed() && strikes(FileCall::Open, path)) return -1;
    return resolved(real.open, "open")(path, flags, mode);
}

NOT_CHECKED int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && fault_armed() && strikes(FileCall::Open, path)) return -1;
    return resolved(real.open64, "open64")(path, flags, mode);
}

NOT_CHECKED int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && fault_armed() &&
        strikes(FileCall::Open, testsupport::at_path(dirfd, path)))
        return -1;
    return resolved(real.openat, "openat")(dirfd, path, flags, mode);
}

NOT_CHECKED int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && fault_armed() &&
        strikes(FileCall::Open, testsupport::at_path(dirfd, path)))
        return -1;
    return resolved(real.openat64, "openat64")(dirfd, path, flags, mode);
}

NOT_CHECKED ssize_t write(int fd, const void* buffer, size_t size) {
    if (fault_armed() && strikes(FileCall::Write, testsupport::fd_path(fd))) return -1;
    return resolved(real.write, "write")(fd, buffer, size);
}

NOT_CHECKED size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    if (fault_armed() && strikes(FileCall::Write, testsupport::fd_path(fileno(stream)))) return 0;
    return resolved(real.fwrite, "fwrite")(buffer, size, count, stream);
}

NOT_CHECKED int fsync(int fd) {
    if (fault_armed() && strikes(FileCall::Fsync, testsupport::fd_path(fd))) return -1;
    return resolved(real.fsync, "fsync")(fd);
}

NOT_CHECKED int syncfs(int fd) {
    if (fault_armed() && strikes(FileCall::Syncfs, testsupport::fd_path(fd))) return -1;
    return resolved(real.syncfs, "syncfs")(fd);
}

NOT_CHECKED int rename(const char* from, const char* to) {
    if (fault_armed() && strikes(FileCall::Rename, from, to)) return -1;
    return resolved(real.rename, "rename")(from, to);
}

NOT_CHECKED int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                          unsigned flags) {
    const FileCall call = (flags & RENAME_EXCHANGE) ? FileCall::Exchange : FileCall::Rename;
    if (fault_armed() &&
        strikes(call, testsupport::at_path(from_dir, from), testsupport::at_path(to_dir, to)))
        return -1;
    return resolved(real.renameat2, "renameat2")(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
