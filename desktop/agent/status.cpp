#include "desktop/agent/status.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/support/text.hpp"

namespace skyloom {

namespace {

// The first line that is not blank, split at LF with a CR before it dropped.
std::optional<std::string_view> first_non_blank_line(std::string_view text) {
    while (!text.empty()) {
        auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!orvo::trim_unicode_space(line).empty()) return line;
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return std::nullopt;
}

// The lines of `text` that end in a line feed.
std::string whole_lines(std::string_view text) {
    auto last_lf = text.rfind('\n');
    return last_lf == std::string_view::npos ? std::string()
                                             : std::string(text.substr(0, last_lf + 1));
}

// The whole standard output (its whole lines within MAX_STATUS_OUTPUT when there is more), or
// nothing when the child does not end by `deadline` or the pipe cannot be read; the child has
// ended (and been reaped) whenever this returns.
std::optional<std::string> run_to_end(ChildProcess& child, Deadline deadline) {
    auto out = child.take_stdout();
    std::string bytes;
    std::array<char, 8192> buffer;
    for (bool open = out.has_value(); open;) {
        auto count = out->read_until(buffer, deadline);
        if (!count) {
            child.kill_and_wait();
            return std::nullopt;
        }
        bytes.append(buffer.data(), *count);
        open = *count > 0;
        if (bytes.size() > MAX_STATUS_OUTPUT) {
            child.kill_and_wait();
            return whole_lines(std::string_view(bytes).substr(0, MAX_STATUS_OUTPUT));
        }
    }
    if (child.wait_until(deadline) != ChildProcess::State::Ended) {
        child.kill_and_wait();
        return std::nullopt;
    }
    return bytes;
}

std::optional<bool> run_status(const std::filesystem::path& program,
                               const std::filesystem::path& data_dir,
                               std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto command = orvo::agent_status_command(program);
    orvo::set_agent_env(command, data_dir);
    auto child = ChildProcess::spawn(command, ChildProcess::Lifetime::BoundToProgram);
    if (!child) return std::nullopt;
    auto bytes = run_to_end(*child, deadline);
    if (!bytes) return std::nullopt;
    return parse_status_output(*bytes);
}

}  // namespace

std::optional<bool> parse_status_output(std::string_view bytes) {
    try {
        std::string text = orvo::replace_invalid_utf8(bytes);
        auto line = first_non_blank_line(text);
        if (!line) return std::nullopt;
        auto value = nlohmann::json::parse(*line, nullptr, false);
        if (value.is_discarded() || !value.is_object()) return std::nullopt;
        auto connected = value.find("connected");
        if (connected == value.end() || !connected->is_boolean()) return std::nullopt;
        return connected->get<bool>();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<bool> run_status_query(const std::filesystem::path& program,
                                     const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds limit) {
    try {
        return run_status(program, data_dir, limit);
    } catch (...) {
        // Whatever went wrong, it is no answer.
        return std::nullopt;
    }
}

}  // namespace skyloom
