#pragma once

// One window per data folder. The first start takes a lock file in the data folder and answers
// later starts on a local socket named from the folder; a later start with the same folder asks
// that window to come to the front and ends. A lock whose program is gone (killed, crashed) is
// recognised by its process id and taken over. Only the lock is taken before the window paints;
// the socket lives in a module (desktop/instance_channel.hpp).

#include <QLockFile>
#include <QString>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

class QObject;
class QWidget;

namespace skyloom {

class SingleInstance {
  public:
    // Starts taking the folder's lock, creating the folder (owner-only) first. The lock file is
    // flushed to disk, which can take a while: that happens on a thread of its own.
    explicit SingleInstance(const std::filesystem::path& data_dir);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another running program holds the folder; waits until the lock is settled.
    bool is_first();

    // Asks the program that holds the folder to show its window and returns this start's exit
    // status: 0 once it has done so, 1 (with "Error: ..." on standard error) when it has not
    // answered within `patience`.
    int hand_over(std::chrono::milliseconds patience = std::chrono::seconds(30)) const;

    // From now on each later start with this folder brings `window` to the front.
    void serve(QWidget& window);

  private:
    std::filesystem::path folder_;
    QString server_name_;
    std::unique_ptr<QLockFile> lock_;
    std::future<bool> claim_;  // true: held by another running program
    std::optional<bool> held_elsewhere_;
    std::unique_ptr<QObject> server_;
};

// Un-minimises, raises and activates a top-level window.
void bring_to_front(QWidget& window);

}  // namespace skyloom
