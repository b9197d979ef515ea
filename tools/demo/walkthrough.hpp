#pragma once

// The whole demo, driven through the real window: check, download, pair, approve, start,
// connected, update, restart. The application is the program's own (create_app, update, view,
// subscription) shown by the Qt backend; every step clicks a real button and then waits, with
// a deadline, until the screen shows what the user would see next.
//
// Shared by the no-display run of the demo and the end-to-end test, so both take one path.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct WalkthroughStep {
    std::string name;         // short, used in file names: "connected"
    std::string description;  // what the user did and saw
    std::optional<std::filesystem::path> screenshot;
};

struct WalkthroughOptions {
    // The demo vendor server's base URL; the data folder's orvo.json must name it.
    std::string server_url;
    // One PNG per step goes here when set; the folder is created.
    std::optional<std::filesystem::path> screenshot_dir;
    // How long one step may take to reach its screen.
    std::chrono::milliseconds step_timeout = std::chrono::seconds(30);
    // Called as each step arrives, before the next one starts.
    std::function<void(const WalkthroughStep&)> on_step;
};

// Needs a QApplication and NESTARI_ORVO_DIR naming a data folder whose orvo.json holds the
// server's address. Returns the steps that arrived, or a failure that names the step that did
// not and what the screen showed instead. When it returns, the window is closed and the agent
// it started has been stopped.
std::expected<std::vector<WalkthroughStep>, std::string> run_walkthrough(
    const WalkthroughOptions& options);

}  // namespace demo
