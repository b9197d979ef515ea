#include "desktop/app/pairing_control.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/agent/open_url.hpp"
#include "desktop/agent/pairing.hpp"
#include "desktop/agent/tasks.hpp"
#include "desktop/app/display_path.hpp"
#include "desktop/ui/texts.hpp"
#include "launcher/agent_command.hpp"
#include "launcher/config.hpp"
#include "launcher/paths.hpp"

namespace skyloom {

namespace {

bool has_entry(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string os_error_text(const std::error_code& code) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

// The error is the system's refusal of a thread; a reader that did start ends with the run.
std::expected<void, std::error_code> start_readers(ChildProcess& child,
                                                   const TaskEventSender& sender,
                                                   std::uint64_t run) {
    if (auto out = child.take_stdout()) {
        auto started = spawn_task([reader = std::move(*out), sender, run]() mutable {
            read_pairing_events(std::move(reader), sender, run);
        });
        if (!started) return started;
    }
    if (auto err = child.take_stderr()) {
        auto started = spawn_task([reader = std::move(*err), sender, run]() mutable {
            read_pairing_errors(std::move(reader), sender, run);
        });
        if (!started) return started;
    }
    return {};
}

}  // namespace

void start_pairing(App& app) {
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
    auto child = ChildProcess::spawn(command);
    if (!child) {
        app.phase = Phase::Error{fill(text.err_pair_failed, "{e}", child.error())};
        return;
    }
    if (auto readers = start_readers(*child, app.event_sender, ++app.pairing_run); !readers) {
        child->kill_and_wait();
        ++app.pairing_run;  // what a reader that did start has sent now belongs to no run
        app.phase = Phase::Error{fill(text.err_pair_failed, "{e}", os_error_text(readers.error()))};
        return;
    }
    app.pairing_process = std::move(*child);
    app.phase = Phase::Pairing{};
}

void open_pairing_page(const std::string& url) {
    open_url(url);
}

void finish_pairing(App& app, std::chrono::milliseconds limit) {
    if (!app.pairing_process) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (app.pairing_process->wait_until(deadline) == ChildProcess::State::Alive) {
        app.pairing_process->kill_and_wait();
    }
    app.pairing_process.reset();
}

void abort_pairing(App& app) {
    if (app.pairing_process) app.pairing_process->kill_and_wait();
    app.pairing_process.reset();
}

}  // namespace skyloom
