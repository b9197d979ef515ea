#include "desktop/program/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "desktop/program/instance_channel.hpp"
#include "desktop/program/notice.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/platform.hpp"
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>

#include "desktop/net_module/module_loader.hpp"
#include "launcher/disk/own_names.hpp"
#endif

namespace skyloom {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds KNOCK_ROUND{1000};

QString qpath(const fs::path& path) {
    return QString::fromStdString(orvo::platform::to_utf8_lossy(path));
}

// The length does not depend on the folder: 8 characters of prefix and 32 hex digits make 40. With
// ".sock" under /run/user/1000 the whole path is 60 bytes, however deep the data folder lies.
QString hashed_name(const fs::path& folder) {
    const QByteArray digest =
        QCryptographicHash::hash(qpath(folder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("skyloom-") + QString::fromLatin1(digest.left(32));
}

#ifdef _WIN32

// A pipe's name, from the folder.
std::expected<QString, std::string> server_name_for(const fs::path& folder) {
    return hashed_name(folder);
}

// A pipe's name holds nothing that could be left behind.
void clear_socket_name(const QString&) {}

#else

bool fits_socket_path(const fs::path& path) {
    // Strictly less, to leave room for the terminating null: where sun_path has 108 bytes, 107 is
    // the longest path that fits.
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

// Whoever can write a folder can take a name in it first, and then answer in this program's
// place or keep it from listening.
bool only_this_user_writes(const fs::path& folder) {
    struct stat info {};
    // lstat does not follow a link, so a link to a folder is refused. Mode 0755 passes; 0775 fails
    // on the group's write bit.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// In the data folder, the user's own; when its path is too long for a socket, in the user's
// runtime folder; never in a folder others can write (such as /tmp).
std::expected<QString, std::string> server_name_for(const fs::path& folder) {
    const fs::path in_folder = folder / "skyloom.sock";
    if (fits_socket_path(in_folder) && only_this_user_writes(folder)) return qpath(in_folder);
    const auto runtime = orvo::platform::env_var("XDG_RUNTIME_DIR");
    if (runtime && fs::path(*runtime).is_absolute()) {
        const fs::path in_runtime =
            fs::path(*runtime) / (hashed_name(folder).toStdString() + ".sock");
        if (fits_socket_path(in_runtime) && only_this_user_writes(*runtime))
            return qpath(in_runtime);
    }
    return std::unexpected(
        std::string("no socket name fits in a folder only this user can write (the data folder, or "
                    "$XDG_RUNTIME_DIR)"));
}

// Holding the folder's lock, whatever is at the socket's name and is no socket (a file, a FIFO,
// a folder) is junk that would keep every later start from reaching this window.
void clear_socket_name(const QString& name) {
    const fs::path path = QFile::encodeName(name).toStdString();
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0 && !S_ISSOCK(found.st_mode))
        orvo::clear_away(path, found);
}

#endif

// The same folder named two ways must give one lock and one socket name.
fs::path resolved(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    // canonical fails on a path that does not exist; the folder is then used as it was given.
    return ec ? folder : real;
}

}  // namespace

SingleInstance::SingleInstance(const fs::path& data_dir) {
    std::error_code ec;
    orvo::create_private_directories(data_dir, ec);
    folder_ = resolved(data_dir);
    // A folder others may change is no place for a lock or a socket: the window comes up alone
    // and says why.
    if (auto ours = orvo::make_folder_ours(folder_); !ours && !ec) {
        refused_ = true;
        return;
    }
    server_name_ = server_name_for(folder_);
    claim_ = std::async(std::launch::async, [lock_path = folder_ / "skyloom.lock"] {
        return orvo::InstanceLock::take(lock_path);
    });
}

bool SingleInstance::is_first() {
    if (refused_) return true;
    if (!lock_) {
        lock_.emplace(claim_.get());
        // This start runs unguarded rather than not at all.
        if (lock_->state() == orvo::InstanceLock::State::Failed)
            notice_warning("Warning: cannot lock " +
                           orvo::platform::to_utf8_lossy(folder_ / "skyloom.lock") + ": " +
                           lock_->error());
    }
    return lock_->state() != orvo::InstanceLock::State::HeldElsewhere;
}

std::optional<int> SingleInstance::hand_over(std::chrono::milliseconds patience) {
    const std::string folder = orvo::platform::to_utf8_lossy(folder_);
    auto channel = instance_channel();
    if (channel && !server_name_) channel = std::unexpected(server_name_.error());
    if (!channel) {
        notice_fatal("Error: Skyloom already runs for " + folder +
                     " and cannot be asked to show itself: " + channel.error());
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        // In short rounds: a holder that ends without a word (before it listens, say) frees the
        // lock, and this start then goes on as the first.
        const Knock answer = (*channel)->knock(*server_name_, std::min(left, KNOCK_ROUND));
        if (answer == Knock::Shown) return 0;
        if (answer == Knock::Declined) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock_.emplace(orvo::InstanceLock::take(folder_ / "skyloom.lock"));
        if (lock_->state() != orvo::InstanceLock::State::HeldElsewhere) return std::nullopt;
    }
    notice_fatal("Error: Skyloom already runs for " + folder + " and does not answer");
    return 1;
}

void SingleInstance::serve(QWidget& window) {
    if (refused_ || !is_first() || lock_->state() != orvo::InstanceLock::State::Held) return;
    auto channel = instance_channel();
    if (channel && !server_name_) channel = std::unexpected(server_name_.error());
    if (!channel) {
        notice_warning("Warning: later starts cannot reach this window: " + channel.error());
        return;
    }
    clear_socket_name(*server_name_);
    auto listening =
        (*channel)->listen(*server_name_, &window, [&window] { bring_to_front(window); });
    if (!listening) {
        notice_warning("Warning: later starts cannot reach this window: cannot listen on " +
                       server_name_->toStdString() + ": " + listening.error());
        return;
    }
    server_ = std::move(*listening);
}

void bring_to_front(QWidget& window) {
    // Clears only the minimized bit, so a window that was maximized before comes back maximized.
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

std::expected<const InstanceChannel*, std::string> instance_channel() {
#ifdef _WIN32
    // Windows builds keep the channel inside the program.
    return skyloom_instance_channel();
#else
    // Initialising a local static is thread-safe, so the module is loaded once even if calls
    // overlap.
    static const auto loaded = load_module<InstanceChannel>(
        INSTANCE_MODULE_FILE, "skyloom_instance_channel", "the instance module");
    return loaded;
#endif
}

}  // namespace skyloom
