#pragma once

// What the atomic replacement asks of each OS, one implementation per OS
// (atomic_file_posix.cpp, atomic_file_windows.cpp); atomic_file.cpp holds the rest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/disk/atomic_file.hpp"

#ifdef _WIN32
#include <memory>
#else
#include <sys/types.h>

#include "launcher/support/fd_posix.hpp"
#endif

namespace orvo::atomic_file_os {

#ifdef _WIN32
using NativeId = std::uint32_t;  // a DWORD
struct HandleCloser {
    void operator()(void* h) const;
};
using Handle = std::unique_ptr<void, HandleCloser>;
#else
using NativeId = pid_t;
using Handle = Fd;
#endif

inline const std::string NOT_REGULAR = "not a regular file";
inline const std::string TOO_LARGE = "file is larger than 1 MiB";

enum class Created { Yes, Exists, Failed };

NativeId process_id();
bool process_alive(NativeId pid);
// The OS's description of the last call's failure.
std::string last_error();

// A new file at `temp` (never one that is there), with what of `model` the OS carries over.
Created create_new(const std::filesystem::path& temp, const std::filesystem::path& model,
                   Handle& out);
// A new owner-only file at `path`, unless something (even a dangling link) is there.
Created create_exclusive(const std::filesystem::path& path, Handle& out);
std::expected<void, std::string> write_and_flush(Handle file, std::string_view bytes);
void remove_temp(const std::filesystem::path& temp);
std::expected<void, std::string> move_into_place(const std::filesystem::path& temp,
                                                 const std::filesystem::path& target);
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);
bool is_other_users_file(const std::filesystem::path& path);

}  // namespace orvo::atomic_file_os
