#include "tests/support/file_faults.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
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

// True when this call is to fail; errno is then set.
bool strikes(FileCall call, const std::string& a, const std::string& b = {}) {
    if (!any_armed.load()) return false;
    const int saved = errno;
    std::lock_guard lock(mutex);
    errno = saved;
    for (auto& entry : armed) {
        const auto matches = [&entry](const std::string& path) {
            if (entry.fault.whole) return path == entry.fault.path_part;
            return !path.empty() && path.find(entry.fault.path_part) != std::string::npos;
        };
        if (entry.fault.call != call || (!matches(a) && !matches(b))) continue;
        if (entry.skipped < entry.fault.skip) {
            ++entry.skipped;
            return false;
        }
        ++entry.failures;
        errno = entry.fault.error;
        return true;
    }
    return false;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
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

namespace {

// Only calls that create or write a file count as opening here: reads never fill a disk.
bool writes(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
}

mode_t mode_arg(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// ThreadSanitizer opens the program's own file through these to symbolize a report (also one it
// then suppresses); an access it checked in here would start a report inside that report and
// hang on the lock the first one holds.
#if defined(__SANITIZE_THREAD__)
#define FAULTS_UNCHECKED __attribute__((no_sanitize("thread")))
#else
#define FAULTS_UNCHECKED
#endif

extern "C" {

FAULTS_UNCHECKED int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && strikes(FileCall::Open, path)) return -1;
    static auto real = testsupport::next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

FAULTS_UNCHECKED int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && strikes(FileCall::Open, path)) return -1;
    static auto real = testsupport::next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

FAULTS_UNCHECKED int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && strikes(FileCall::Open, testsupport::at_path(dirfd, path))) return -1;
    static auto real = testsupport::next<int (*)(int, const char*, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

FAULTS_UNCHECKED int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (writes(flags) && strikes(FileCall::Open, testsupport::at_path(dirfd, path))) return -1;
    static auto real = testsupport::next<int (*)(int, const char*, int, ...)>("openat64");
    return real(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (testsupport::any_armed && strikes(FileCall::Write, testsupport::fd_path(fd))) return -1;
    static auto real = testsupport::next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, size);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    if (testsupport::any_armed && strikes(FileCall::Write, testsupport::fd_path(fileno(stream))))
        return 0;
    static auto real = testsupport::next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    return real(buffer, size, count, stream);
}

int fsync(int fd) {
    if (testsupport::any_armed && strikes(FileCall::Fsync, testsupport::fd_path(fd))) return -1;
    static auto real = testsupport::next<int (*)(int)>("fsync");
    return real(fd);
}

int rename(const char* from, const char* to) {
    if (strikes(FileCall::Rename, from, to)) return -1;
    static auto real = testsupport::next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    const FileCall call = (flags & RENAME_EXCHANGE) ? FileCall::Exchange : FileCall::Rename;
    if (strikes(call, testsupport::at_path(from_dir, from), testsupport::at_path(to_dir, to)))
        return -1;
    static auto real =
        testsupport::next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
