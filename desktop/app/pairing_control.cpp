/*
 * Runs the agent's pairing command as a child process and turns its course into phases of the
 * window. A start spawns the child and gives its output streams to background readers, whose
 * reports return through the event queue stamped with the run's number. The event handlers then
 * move the deadline, count finished readers or end the run, while a check at each tick catches a
 * run that ended silently or overran. The process, reader count, last error line and deadline live
 * in App and describe one run at a time.
 */
#include "desktop/app/pairing_control.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/agent/open_url.hpp"
#include "desktop/app/agent_reports.hpp"
#include "desktop/app/data_folder.hpp"
#include "desktop/app/display_path.hpp"
#include "desktop/app/error_phase.hpp"
#include "desktop/app/tasks.hpp"
#include "desktop/texts/texts.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/support/platform.hpp"

namespace skyloom {

namespace {

// A path that cannot be examined counts as absent, since exists() returns false on an error.
bool has_entry(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string os_error_text(const std::error_code& code) {
    return orvo::platform::error_text(code) + " (os error " + std::to_string(code.value()) + ")";
}

// The number of readers started, or the system's refusal of a thread; a reader that did start
// ends with the run.
std::expected<int, std::error_code> start_readers(ChildProcess& child,
                                                  const TaskEventSender& sender,
                                                  std::uint64_t run) {
    // A stream the child does not hand over is not counted, so the total matches the end reports
    // to expect.
    int started = 0;
    if (auto out = child.take_stdout()) {
        auto spawned = spawn_task([reader = std::move(*out), sender, run]() mutable {
            read_pairing_events(std::move(reader), sender, run);
        });
        if (!spawned) return std::unexpected(spawned.error());
        ++started;
    }
    if (auto err = child.take_stderr()) {
        auto spawned = spawn_task([reader = std::move(*err), sender, run]() mutable {
            read_pairing_errors(std::move(reader), sender, run);
        });
        if (!spawned) return std::unexpected(spawned.error());
        ++started;
    }
    return started;
}

// Both texts are appended to PAIRING_FAILED, hence the leading colon. They spell out
// PAIRING_ADDRESS_LIMIT and PAIRING_CONFIRM_LIMIT, so a changed limit needs a changed text.
constexpr std::string_view PAIRING_GAVE_NO_ADDRESS =
    ": orvo-cli gave no pairing address within 60 seconds";
constexpr std::string_view PAIRING_TIMED_OUT =
    ": timed out after 15 minutes waiting for the confirmation";

}  // namespace

void start_pairing(App& app) {
    // The refusal has already set the error screen.
    if (!data_folder_usable(app)) return;
    const Texts& text = texts(app.lang);
    if (!app.installed_version) {
        app.phase = Phase::Error{std::string(text.err_no_agent)};
        return;
    }
    const auto path = orvo::agent_path(*app.installed_version);
    if (!has_entry(path)) {
        app.phase = Phase::Error{fill(text.err_agent_not_found, "{path}", display_path(path))};
        return;
    }
    // The earlier run ends before the next one starts; what it still sends is dropped, as it
    // carries the earlier run's number.
    abort_pairing(app);
    auto command = orvo::agent_pair_command(path, orvo::load_server_url());
    orvo::set_agent_env(command, orvo::data_dir());
    auto child = ChildProcess::spawn(command, ChildProcess::Lifetime::BoundToProgram);
    if (!child) {
        app.phase = Phase::Error{fill(text.err_pair_failed, "{e}", child.error())};
        return;
    }
    // The number rises before a reader can send: if the last run was 3, these readers stamp 4, and
    // reports still queued from 3 no longer match.
    const auto readers = start_readers(*child, app.event_sender, ++app.pairing_run);
    if (!readers) {
        child->kill_and_wait();
        ++app.pairing_run;  // what a reader that did start has sent now belongs to no run
        app.phase = Phase::Error{fill(text.err_pair_failed, "{e}", os_error_text(readers.error()))};
        return;
    }
    // The child is handed to App only once its readers run; until then a failure has to end the
    // local child itself.
    app.pairing_process = std::move(*child);
    app.pairing_readers = *readers;
    app.pairing_error_line.clear();
    app.pairing_deadline = app.supervision.now() + PAIRING_ADDRESS_LIMIT;
    app.phase = Phase::Pairing{};
}

// Replaces the address deadline instead of extending it: an address taken 50 seconds after the
// start leaves the run until 15 minutes 50 seconds.
void pairing_address_shown(App& app) {
    app.pairing_deadline = app.supervision.now() + PAIRING_CONFIRM_LIMIT;
}

void open_pairing_page(App& app, const std::string& url) {
    // The opener may take a while to find a browser: off the event loop, and reported for this
    // run only. A task the system cannot start opens nothing, and says so.
    auto started = spawn_task([sender = app.event_sender, url, run = app.pairing_run] {
        if (open_url(url)) return;
        TaskEvent failed = TaskEvent::BrowserFailed{};
        failed.pairing_run = run;
        sender.send(std::move(failed));
    });
    // Keeps the address and clears an earlier browser failure when the new attempt got its task.
    // That task's own failure arrives later through the queue.
    const auto* pairing = app.phase.get_if<Phase::Pairing>();
    if (pairing) app.phase = Phase::Pairing{.url = pairing->url, .browser_failed = !started};
}

void finish_pairing(App& app, std::chrono::milliseconds limit) {
    if (!app.pairing_process) return;
    // Real time rather than supervision.now(), because the wait below blocks the caller for real.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (app.pairing_process->wait_until(deadline) == ChildProcess::State::Alive) {
        app.pairing_process->kill_and_wait();
    }
    app.pairing_process.reset();
}

// Does nothing when no run is held, and leaves the phase to the caller.
void abort_pairing(App& app) {
    if (app.pairing_process) app.pairing_process->kill_and_wait();
    app.pairing_process.reset();
}

void pairing_output_ended(App& app, std::string last_error_line) {
    if (app.pairing_readers > 0) --app.pairing_readers;
    // An empty line does not erase one already kept, so the two readers may finish in either
    // order.
    if (!last_error_line.empty()) app.pairing_error_line = std::move(last_error_line);
}

void watch_pairing(App& app) {
    const auto* pairing = app.phase.get_if<Phase::Pairing>();
    if (!app.pairing_process || !pairing) return;
    if (app.supervision.now() >= app.pairing_deadline) {
        const bool had_address = pairing->url.has_value();
        abort_pairing(app);
        app.phase =
            error_phase(std::string(PAIRING_FAILED)
                            .append(had_address ? PAIRING_TIMED_OUT : PAIRING_GAVE_NO_ADDRESS));
        return;
    }
    // A reader's end report is its last and the queue keeps order, so at zero any "paired" or
    // "error" it sent has been applied. Judging the exit sooner could report a failure for a run
    // that succeeded.
    if (app.pairing_readers > 0) return;
    // A child may close its streams and live on; the deadline above still bounds it.
    if (app.pairing_process->try_wait() == ChildProcess::State::Alive) return;
    // Read before the reset, which gives up the process that holds it.
    const auto status = app.pairing_process->exit_status();
    app.pairing_process.reset();
    app.phase = error_phase(pairing_ended_text(status, app.pairing_error_line));
}

// For signal 9 and a last line "no network", the text after PAIRING_FAILED is ": orvo-cli was
// ended by signal 9: no network". Without a status it says only "ended".
std::string pairing_ended_text(const std::optional<ExitStatus>& status,
                               const std::string& last_error_line) {
    std::string text = std::string(PAIRING_FAILED) + ": orvo-cli ";
    if (!status) {
        text += "ended";
    } else if (status->kind == ExitStatus::Kind::Signal) {
        text += "was ended by signal " + std::to_string(status->value);
    } else {
        text += "exited with status " + exit_code_text(status->value);
    }
    if (!last_error_line.empty()) text += ": " + last_error_line;
    return text;
}

}  // namespace skyloom
