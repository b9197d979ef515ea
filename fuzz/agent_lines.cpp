// What the agent prints is read as it comes: the pairing run's lines on both streams (also
// through a real pipe, the way the readers get them) and the status query's output.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app/agent_reports.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using skyloom::PairingStream;
using skyloom::TaskEvent;

// The standard error stream is read for failures only, and a failure reads alike on both.
void check_line(std::string_view line) {
    const auto on_stdout = skyloom::parse_pairing_line(line, PairingStream::Stdout);
    const auto on_stderr = skyloom::parse_pairing_line(line, PairingStream::Stderr);
    if (!on_stderr) return;
    fuzz::require(on_stderr->is<TaskEvent::Failed>(), "standard error gives failures only");
    fuzz::require(on_stdout == on_stderr, "a failure reads alike on both streams");
}

// Runs the reader over the bytes as the read end of a pipe; as much as the pipe holds at once.
void read_through_pipe(std::string_view bytes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fuzz::fail("cannot create a pipe");
    const auto capacity = static_cast<std::size_t>(std::max(fcntl(ends[1], F_GETPIPE_SZ), 0));
    bytes = bytes.substr(0, capacity);
    while (!bytes.empty()) {
        const ssize_t written = write(ends[1], bytes.data(), bytes.size());
        if (written <= 0) fuzz::fail("cannot fill the pipe");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    close(ends[1]);
    auto [sender, receiver] = skyloom::make_event_queue<TaskEvent>();
    skyloom::read_pairing_events(skyloom::PipeReader(ends[0]), sender, 1);
    (void)receiver.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    (void)skyloom::parse_status_output(bytes);
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto lf = rest.find('\n');
        check_line(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }
    read_through_pipe(bytes);
    return 0;
}
