#include "desktop/agent/agent_output.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "desktop/agent/pairing.hpp"
#include "launcher/support/text.hpp"

namespace skyloom {

namespace {

// At most MAX_ERROR_LINE_KEPT bytes of valid UTF-8, never ending inside a character.
std::string kept_line(std::string_view line) {
    std::string text = orvo::replace_invalid_utf8(orvo::trim_unicode_space(line));
    if (text.size() <= MAX_ERROR_LINE_KEPT) return text;
    std::size_t end = MAX_ERROR_LINE_KEPT;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

class LineSplitter {
  public:
    LineSplitter(AgentOutput& output, bool is_stderr) : output_(output), is_stderr_(is_stderr) {}

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto lf = bytes.find('\n');
            const auto piece = bytes.substr(0, lf);
            // Past the bound, the rest of the line is read and let go.
            pending_.append(piece.substr(0, MAX_LOG_LINE - pending_.size()));
            if (lf == std::string_view::npos) return;
            finish();
            bytes.remove_prefix(lf + 1);
        }
    }

    void finish() {
        std::string_view line = pending_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (output_.log) output_.log->write_line(is_stderr_ ? "stderr" : "stdout", line);
        if (is_stderr_ && !orvo::trim_unicode_space(line).empty()) {
            std::string kept = kept_line(line);
            std::lock_guard lock(output_.mutex);
            output_.last_error_line = std::move(kept);
        }
        pending_.clear();
    }

    bool has_pending() const { return !pending_.empty(); }

  private:
    AgentOutput& output_;
    bool is_stderr_;
    std::string pending_;
};

}  // namespace

void read_agent_stream(PipeReader reader, std::shared_ptr<AgentOutput> output, bool is_stderr) {
    try {
        LineSplitter lines(*output, is_stderr);
        std::array<char, 16384> buffer;
        for (;;) {
            auto count = reader.read(buffer);
            if (!count || *count == 0) break;
            lines.feed(std::string_view(buffer.data(), *count));
        }
        if (lines.has_pending()) lines.finish();
    } catch (...) {
        // The stream is read no further; the agent's writes then fail instead of blocking it.
    }
    std::lock_guard lock(output->mutex);
    --output->open_streams;
    output->ended.notify_all();
}

std::string last_error_line(AgentOutput& output, Deadline deadline) {
    std::unique_lock lock(output.mutex);
    output.ended.wait_until(lock, deadline, [&] { return output.open_streams <= 0; });
    return output.last_error_line;
}

}  // namespace skyloom
