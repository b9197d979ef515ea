#include "desktop/app/agent_control.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "desktop/app/agent_reports.hpp"
#include "desktop/app/data_folder.hpp"
#include "desktop/app/display_path.hpp"
#include "desktop/app/held_back.hpp"
#include "desktop/app/tasks.hpp"
#include "desktop/texts/texts.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/support/platform.hpp"

namespace skyloom {

namespace {

// The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
// path counts as no entry.
bool has_entry(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

bool held_agent_alive(App& app) {
    return app.agent_process && app.agent_process->try_wait() == ChildProcess::State::Alive;
}

// A reader task for each of the child's pipes; the error is the system's refusal of a thread (a
// reader that did start ends with its stream).
std::expected<std::shared_ptr<AgentOutput>, std::error_code> start_agent_output(
    ChildProcess& child, std::shared_ptr<AgentLog> log) {
    auto output = std::make_shared<AgentOutput>();
    output->log = std::move(log);
    for (const bool is_stderr : {false, true}) {
        auto pipe = is_stderr ? child.take_stderr() : child.take_stdout();
        if (!pipe) continue;
        {
            std::lock_guard lock(output->mutex);
            ++output->open_streams;
        }
        auto started = spawn_task([reader = std::move(*pipe), output, is_stderr]() mutable {
            read_agent_stream(std::move(reader), output, is_stderr);
        });
        if (!started) {
            std::lock_guard lock(output->mutex);
            --output->open_streams;
            return std::unexpected(started.error());
        }
    }
    return output;
}

// Starts `version`'s agent with its output going to the log; the failure is the text shown.
std::expected<void, std::string> launch(App& app, const std::string& version) {
    const auto path = orvo::agent_path(version);
    const Texts& text = texts(app.lang);
    if (!has_entry(path))
        return std::unexpected(fill(text.err_exe_not_found, "{path}", display_path(path)));
    auto command = orvo::agent_start_command(path);
    orvo::set_agent_env(command, orvo::data_dir());
    command.stdout_handle = orvo::StdHandle::Pipe;
    command.stderr_handle = orvo::StdHandle::Pipe;
    // A program that is killed must not leave its agent running: the next start would show
    // "Stopped" and run a second one with the same token.
    auto child = ChildProcess::spawn(command, ChildProcess::Lifetime::BoundToProgram);
    if (!child) return std::unexpected(fill(text.err_launch_failed, "{e}", child.error()));
    Supervision& watch = app.supervision;
    if (!watch.log) watch.log = std::make_shared<AgentLog>(agent_log_path());
    auto output = start_agent_output(*child, watch.log);
    if (!output) {
        child->kill_and_wait();
        return std::unexpected(
            fill(text.err_launch_failed, "{e}", orvo::platform::error_text(output.error())));
    }
    app.agent_process = std::move(*child);
    ++app.agent_run;
    app.running_version = version;
    watch.output = std::move(*output);
    watch.started_at = watch.now();
    watch.end.reset();
    watch.gave_up = false;
    return {};
}

// The version on probation did not start: the one before is made current again and runs.
bool roll_back(App& app) {
    Supervision& watch = app.supervision;
    const Probation failed = *watch.probation;
    watch.probation.reset();
    if (!has_entry(orvo::agent_path(failed.previous))) return false;
    if (!orvo::write_current_version(failed.previous)) return false;
    hold_back(failed.version);
    app.installed_version = failed.previous;
    if (app.latest_version == failed.version) {
        app.update_action.reset();
        app.latest_version.reset();
        app.download_url.reset();
    }
    watch.rolled_back = RolledBack{failed.version, failed.previous};
    watch.keep_alive = true;
    watch.recent_ends.clear();
    watch.pause = FIRST_RESTART_PAUSE;
    watch.restart_at.reset();
    if (auto launched = launch(app, failed.previous); !launched)
        agent_ended(app, failed.previous, AgentEnd{.launch_error = launched.error()}, {});
    return true;
}

bool fails_probation(Supervision& watch, const std::string& version, const AgentEnd& end,
                     AgentClock::duration ran) {
    if (!watch.probation || watch.probation->version != version) return false;
    if (!end.launch_error.empty()) return true;
    if (ran >= PROBATION_RUN) {
        watch.probation.reset();  // it ran long enough before this end
        return false;
    }
    return ++watch.probation->quick_ends >= PROBATION_QUICK_ENDS;
}

void forget_the_agent(App& app) {
    app.agent_process.reset();
    app.running_version.reset();
    app.running = false;
    app.connected.reset();
    app.supervision.output.reset();
}

}  // namespace

void agent_ended(App& app, const std::string& version, AgentEnd end, AgentClock::duration ran) {
    Supervision& watch = app.supervision;
    const auto now = watch.now();
    watch.end = std::move(end);
    if (fails_probation(watch, version, *watch.end, ran) && roll_back(app)) return;
    if (!watch.keep_alive) return;
    if (ran >= RUN_THAT_RESETS_THE_PAUSE) {
        watch.pause = FIRST_RESTART_PAUSE;
        watch.recent_ends.clear();
    }
    std::erase_if(watch.recent_ends, [&](auto at) { return now - at >= GIVE_UP_WINDOW; });
    watch.recent_ends.push_back(now);
    if (watch.recent_ends.size() >= ENDS_BEFORE_GIVING_UP) {
        watch.keep_alive = false;
        watch.gave_up = true;
        watch.restart_at.reset();
        return;
    }
    watch.restart_at = now + watch.pause;
    watch.restart_version = version;
    watch.pause = std::min(watch.pause * 2, MAX_RESTART_PAUSE);
}

void start_agent(App& app) {
    if (held_agent_alive(app)) return;
    if (!app.installed_version) return;
    // Under a required update the installed agent may not run until the new version is in.
    if (app.update_action == "force") return;
    if (!data_folder_usable(app)) return;
    Supervision& watch = app.supervision;
    watch.keep_alive = true;
    watch.gave_up = false;
    watch.recent_ends.clear();
    watch.pause = FIRST_RESTART_PAUSE;
    watch.restart_at.reset();
    watch.rolled_back.reset();
    const std::string version = *app.installed_version;
    auto launched = launch(app, version);
    if (launched) return;
    if (watch.probation && watch.probation->version == version) {
        agent_ended(app, version, AgentEnd{.launch_error = launched.error()}, {});
        return;
    }
    watch.keep_alive = false;
    app.phase = Phase::Error{launched.error()};
}

void stop_agent(App& app) {
    Supervision& watch = app.supervision;
    watch.keep_alive = false;
    watch.restart_at.reset();
    watch.end.reset();
    watch.gave_up = false;
    watch.rolled_back.reset();
    // A query still running keeps status_pending: its report, dropped as one for an earlier
    // agent, ends it, and no second query starts beside it.
    app.connected.reset();
    if (app.agent_process) app.agent_process->kill_and_wait();
    app.agent_process.reset();
    app.running_version.reset();
    watch.output.reset();
}

void restart_agent_when_due(App& app) {
    Supervision& watch = app.supervision;
    if (!watch.restart_at || watch.now() < *watch.restart_at || held_agent_alive(app)) return;
    watch.restart_at.reset();
    const std::string version = std::exchange(watch.restart_version, {});
    if (auto launched = launch(app, version); !launched)
        agent_ended(app, version, AgentEnd{.launch_error = launched.error()}, {});
}

void poll_agent(App& app) {
    if (!app.agent_process) {
        app.running = false;
        app.connected.reset();
        return;
    }
    Supervision& watch = app.supervision;
    const auto ran = watch.now() - watch.started_at;
    if (app.agent_process->try_wait() == ChildProcess::State::Alive) {
        app.running = true;
        if (watch.probation && app.running_version == watch.probation->version &&
            ran >= PROBATION_RUN)
            watch.probation.reset();
        status_step(app);
        return;
    }
    AgentEnd end{.status = app.agent_process->exit_status()};
    if (watch.output)
        end.last_error_line =
            last_error_line(*watch.output, std::chrono::steady_clock::now() + LAST_LINE_WAIT);
    const std::string version = app.running_version.value_or("");
    forget_the_agent(app);
    agent_ended(app, version, std::move(end), ran);
}

void status_step(App& app) {
    if (app.status_pending || !app.running_version) return;
    auto path = orvo::agent_path(*app.running_version);
    if (!has_entry(path)) return;
    app.status_pending = true;
    auto started = spawn_task(
        [path = std::move(path), dir = orvo::data_dir(), sender = app.event_sender,
         run = app.agent_run] { query_status(path, dir, sender, STATUS_TIME_LIMIT, run); });
    // A query that cannot run has no answer; the next tick asks again.
    if (!started) {
        app.status_pending = false;
        app.connected.reset();
    }
}

}  // namespace skyloom
