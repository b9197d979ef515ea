#pragma once

// One window per data folder. The first start takes the folder's lock (launcher/instance_lock)
// and answers later starts on a local socket; a later start with the same folder asks that
// window to come to the front and ends. The lock ends with its program, so a killed or crashed
// program's lock is taken over at once. Only the lock is taken before the window paints; the
// socket lives in a module (desktop/program/instance_channel.hpp).

#include <QString>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "launcher/disk/instance_lock.hpp"

class QObject;
class QWidget;

namespace skyloom {

class SingleInstance {
  public:
    // Starts taking the folder's lock, creating the folder (owner-only) first, on a thread of its
    // own: a slow disk does not hold up the start.
    explicit SingleInstance(const std::filesystem::path& data_dir);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another running program holds the folder; waits until the lock is settled.
    // True for a folder that is not the user's alone: that start takes no lock and serves no
    // later start, as its window refuses to use the folder.
    bool is_first();

    // Asks the program that holds the folder to show its window and returns this start's exit
    // status: 0 once it has confirmed that it does, 1 (with "Error: ..." on standard error) when
    // it has not answered within `patience`, or at once when there is no socket name to ask on.
    // A holder that declines, or ends, is on its way out: this start waits for the lock within
    // the same `patience`, and once it holds it there is no status: it goes on as the first.
    std::optional<int> hand_over(std::chrono::milliseconds patience = std::chrono::seconds(30));

    // From now on each later start with this folder brings `window` to the front. When that
    // cannot be, standard error says why and the window runs on.
    void serve(QWidget& window);

  private:
    std::filesystem::path folder_;
    // The folder is not the user's alone (see orvo::make_folder_ours): no lock, no socket.
    bool refused_ = false;
    std::expected<QString, std::string> server_name_;
    std::future<orvo::InstanceLock> claim_;
    std::optional<orvo::InstanceLock> lock_;
    // Closed before the lock is given up: the name is the lock holder's.
    std::unique_ptr<QObject> server_;
};

// Un-minimises, raises and activates a top-level window.
void bring_to_front(QWidget& window);

}  // namespace skyloom
