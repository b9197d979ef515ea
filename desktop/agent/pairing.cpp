#include "desktop/agent/pairing.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "launcher/support/text.hpp"

namespace skyloom {

namespace {

using nlohmann::json;

std::optional<PairingLine> line_for(const json& object, const std::string& event,
                                    PairingStream stream) {
    if (event == "error") {
        auto message = object.find("message");
        if (message != object.end() && message->is_string())
            return PairingError{message->get<std::string>()};
        return PairingError{std::string(PAIRING_FAILED)};
    }
    if (stream != PairingStream::Stdout) return std::nullopt;
    if (event == "paired") return PairingDone{};
    if (event == "pair_url") {
        auto url = object.find("url");
        if (url != object.end() && url->is_string()) return PairingUrl{url->get<std::string>()};
    }
    return std::nullopt;
}

// Calls `on_line` for every line of the stream, without its LF (and a CR before it). Stops at
// the end of the stream, at a read failure and at a line that is not valid UTF-8 or too long.
template <class OnLine>
void for_each_line(PipeReader& reader, OnLine on_line) {
    std::array<char, 8192> buffer;
    std::string pending;
    auto finish_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > MAX_PAIRING_LINE || !orvo::is_valid_utf8(line)) return false;
        on_line(line);
        return true;
    };
    for (;;) {
        auto count = reader.read(buffer);
        if (!count || *count == 0) break;
        pending.append(buffer.data(), *count);
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
            if (!finish_line(std::string_view(pending).substr(start, lf - start))) return;
        pending.erase(0, start);
        // Room for a CR before the line feed that has not come yet.
        if (pending.size() > MAX_PAIRING_LINE + 1) return;
    }
    if (!pending.empty()) finish_line(pending);
}

// At most MAX_ERROR_LINE_KEPT bytes of valid UTF-8, never ending inside a character.
std::string kept_error_line(std::string_view line) {
    if (line.size() <= MAX_ERROR_LINE_KEPT) return std::string(line);
    std::size_t end = MAX_ERROR_LINE_KEPT;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return std::string(line.substr(0, end));
}

}  // namespace

std::optional<PairingLine> read_pairing_line(std::string_view line, PairingStream stream) {
    try {
        auto text = orvo::trim_unicode_space(line);
        if (text.empty()) return std::nullopt;
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) return std::nullopt;
        auto event = value.find("event");
        if (event == value.end() || !event->is_string()) return std::nullopt;
        return line_for(value, event->get<std::string>(), stream);
    } catch (...) {
        return std::nullopt;
    }
}

std::string read_pairing_stream(PipeReader& reader, PairingStream stream,
                                const std::function<void(PairingLine)>& on_line) {
    std::string last_error_line;
    try {
        for_each_line(reader, [&](std::string_view line) {
            const auto text = orvo::trim_unicode_space(line);
            if (stream == PairingStream::Stderr && !text.empty())
                last_error_line = kept_error_line(text);
            if (auto said = read_pairing_line(line, stream)) on_line(std::move(*said));
        });
    } catch (...) {
        // An exception must not escape a detached thread; the stream is simply no longer read.
    }
    return last_error_line;
}

}  // namespace skyloom
