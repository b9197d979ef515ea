#include "desktop/app/agent_control.hpp"

#include <filesystem>
#include <system_error>

#include "desktop/app/agent_reports.hpp"
#include "desktop/app/data_folder.hpp"
#include "desktop/app/display_path.hpp"
#include "desktop/app/tasks.hpp"
#include "desktop/texts/texts.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/data/paths.hpp"

namespace skyloom {

namespace {

bool has_entry(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

bool held_agent_alive(App& app) {
    return app.agent_process && app.agent_process->try_wait() == ChildProcess::State::Alive;
}

}  // namespace

void start_agent(App& app) {
    if (held_agent_alive(app)) return;
    if (!app.installed_version) return;
    // Under a required update the installed agent may not run until the new version is in.
    if (app.update_action == "force") return;
    if (!data_folder_usable(app)) return;
    const auto path = orvo::agent_path(*app.installed_version);
    const Texts& text = texts(app.lang);
    if (!has_entry(path)) {
        app.phase = Phase::Error{fill(text.err_exe_not_found, "{path}", display_path(path))};
        return;
    }
    auto command = orvo::agent_start_command(path);
    orvo::set_agent_env(command, orvo::data_dir());
    // A program that is killed must not leave its agent running: the next start would show
    // "Stopped" and run a second one with the same token.
    auto child = ChildProcess::spawn(command, ChildProcess::Lifetime::BoundToProgram);
    if (!child) {
        app.phase = Phase::Error{fill(text.err_launch_failed, "{e}", child.error())};
        return;
    }
    app.agent_process = std::move(*child);
    app.running_version = app.installed_version;
}

void stop_agent(App& app) {
    app.connected.reset();
    app.status_pending = false;
    if (app.agent_process) app.agent_process->kill_and_wait();
    app.agent_process.reset();
    app.running_version.reset();
}

void poll_agent(App& app) {
    if (!app.agent_process) {
        app.running = false;
        app.connected.reset();
        return;
    }
    if (app.agent_process->try_wait() == ChildProcess::State::Alive) {
        app.running = true;
        status_step(app);
        return;
    }
    app.agent_process.reset();
    app.running_version.reset();
    app.running = false;
    app.connected.reset();
}

void status_step(App& app) {
    if (app.status_pending || !app.running_version) return;
    auto path = orvo::agent_path(*app.running_version);
    if (!has_entry(path)) return;
    app.status_pending = true;
    auto started = spawn_task([path = std::move(path), dir = orvo::data_dir(),
                               sender = app.event_sender] { query_status(path, dir, sender); });
    // A query that cannot run has no answer; the next tick asks again.
    if (!started) {
        app.status_pending = false;
        app.connected.reset();
    }
}

}  // namespace skyloom
