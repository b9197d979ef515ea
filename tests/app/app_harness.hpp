#pragma once

// Shared pieces of the app tests: real ticks with a deadline, a vendor server on loopback,
// the data folder's files, and looks at processes through /proc.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "desktop/app/app.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/paths.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace apptest {

using namespace std::chrono_literals;
using nlohmann::json;
using skyloom::App;
using skyloom::Message;
using skyloom::Phase;

inline constexpr auto DEADLINE = 10s;
inline constexpr auto TICK_PAUSE = 15ms;

// Real ticks through update() until `done` holds or the deadline passes; `each` sees the App
// after every tick (to record what the window would have shown).
inline bool tick_until(App& app, const std::function<bool(const App&)>& done,
                       const std::function<void(const App&)>& each = {},
                       std::chrono::milliseconds limit = DEADLINE) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        skyloom::update(app, Message::Tick{});
        if (each) each(app);
        if (done(app)) return true;
        std::this_thread::sleep_for(TICK_PAUSE);
    }
    return false;
}

inline void tick_for(App& app, std::chrono::milliseconds span) {
    tick_until(
        app, [](const App&) { return false; }, {}, span);
}

// Ends with no status query in flight, so no task outlives the test's data folder.
inline void settle_status(App& app) {
    ASSERT_TRUE(tick_until(app, [](const App& a) { return !a.status_pending; }));
}

inline bool phase_is_error(const App& app) {
    return app.phase.is<Phase::Error>();
}

inline std::string error_text(const App& app) {
    auto* error = app.phase.get_if<Phase::Error>();
    return error ? error->message : "<no error phase>";
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the data folder ----

inline void write_config(const testsupport::TempDataDir& dir, const json& config) {
    dir.write("orvo.json", config.dump(2));
}

inline void mark_current(const testsupport::TempDataDir& dir, const std::string& version) {
    dir.write(orvo::current_marker_path().filename(), version);
}

inline std::filesystem::path install_agent(const testsupport::TempDataDir& dir,
                                           const std::string& version) {
    auto path = testsupport::install_fake_agent(dir.path(), version);
    mark_current(dir, version);
    return path;
}

// ---- the vendor server ----

inline std::string check_answer(const std::string& action,
                                const std::optional<std::string>& version,
                                const std::optional<std::string>& url) {
    json data = {{"action", action},
                 {"version", version ? json(*version) : json(nullptr)},
                 {"url", url ? json(*url) : json(nullptr)}};
    return json{{"data", data}}.dump();
}

inline void answer_checks(httplib::Server& http, std::function<std::string()> body) {
    http.Get("/api/orvo/check-update", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body(), "application/json");
    });
}

// The package arrives in pieces with pauses, so ticks can watch the progress.
inline void serve_package(httplib::Server& http, const std::string& path, std::string package,
                          std::chrono::milliseconds pause = 20ms) {
    const std::string digest = testsupport::sha256_hex(package);
    http.Get(path + ".sha256", [digest](const httplib::Request&, httplib::Response& res) {
        res.set_content(digest + "\n", "text/plain");
    });
    http.Get(path, [package, pause](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            package.size(), "application/octet-stream",
            [package, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::this_thread::sleep_for(pause);
                const std::size_t piece = std::min<std::size_t>(length, 65536);
                return sink.write(package.data() + offset, piece);
            });
    });
}

// A package holding the fake agent as the agent executable, padded so that the download
// takes several progress steps.
inline std::string fake_agent_package(std::size_t size = 2 << 20) {
    auto package = testsupport::build_tar_zst({testsupport::file_entry(
        std::string(orvo::AGENT_EXECUTABLE), read_all(testsupport::fake_agent_path()), 0755)});
    return size > package.size() + 8 ? testsupport::pad_to_size(std::move(package), size) : package;
}

// ---- processes ----

// Gone means neither running nor a zombie: nobody has left it unreaped.
inline bool process_gone(long pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

inline std::filesystem::path process_exe(long pid) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
}

// The runs of the fake agent logged so far, optionally of one role.
inline std::vector<json> agent_runs(const testsupport::TempDataDir& dir,
                                    const std::string& role = {}) {
    auto runs = testsupport::read_fake_log(dir.path());
    std::erase_if(runs, [&](const json& run) { return !role.empty() && run["role"] != role; });
    return runs;
}

inline std::optional<json> wait_for_run(const testsupport::TempDataDir& dir, long pid) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& run : agent_runs(dir))
            if (run["pid"] == pid) return run;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Descriptors of this process that any child inherits (not close-on-exec).
inline std::set<int> inheritable_fds() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

}  // namespace apptest
