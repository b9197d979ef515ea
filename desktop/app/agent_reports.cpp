#include "desktop/app/agent_reports.hpp"

#include <string>
#include <utility>
#include <variant>

namespace skyloom {

namespace {

TaskEvent report_for(PairingLine line) {
    struct Report {
        TaskEvent operator()(PairingUrl& said) const {
            return TaskEvent::PairUrl{std::move(said.url)};
        }
        TaskEvent operator()(PairingDone&) const { return TaskEvent::Paired{}; }
        TaskEvent operator()(PairingError& said) const {
            return TaskEvent::Failed{std::move(said.message)};
        }
    };
    return std::visit(Report{}, line);
}

void report_pairing_stream(PipeReader& reader, const TaskEventSender& sender, PairingStream stream,
                           std::uint64_t run) {
    try {
        TaskEvent::PairingOutputEnded end;
        end.last_error_line = read_pairing_stream(reader, stream, [&](PairingLine line) {
            TaskEvent report = report_for(std::move(line));
            report.pairing_run = run;
            sender.send(std::move(report));
        });
        TaskEvent report = std::move(end);
        report.pairing_run = run;
        sender.send(std::move(report));
    } catch (...) {
        // Nothing may escape a detached thread.
    }
}

}  // namespace

std::optional<TaskEvent> parse_pairing_line(std::string_view line, PairingStream stream) {
    auto said = read_pairing_line(line, stream);
    if (!said) return std::nullopt;
    try {
        return report_for(std::move(*said));
    } catch (...) {
        return std::nullopt;
    }
}

void read_pairing_events(PipeReader reader, TaskEventSender sender, std::uint64_t run) {
    report_pairing_stream(reader, sender, PairingStream::Stdout, run);
}

void read_pairing_errors(PipeReader reader, TaskEventSender sender, std::uint64_t run) {
    report_pairing_stream(reader, sender, PairingStream::Stderr, run);
}

void query_status(std::filesystem::path program, std::filesystem::path data_dir,
                  TaskEventSender sender, std::chrono::milliseconds limit,
                  std::uint64_t agent_run) {
    auto answer = run_status_query(program, data_dir, limit);
    try {
        sender.send(TaskEvent::Status{.connected = answer, .agent_run = agent_run});
    } catch (...) {
    }
}

}  // namespace skyloom
