#pragma once

// A child process we own: creation from an AgentCommand, a look without waiting, termination,
// waiting, and the parent's ends of its pipes. One implementation per OS
// (child_process_posix.cpp, child_process_windows.cpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "launcher/data/agent_command.hpp"

namespace skyloom {

using Deadline = std::chrono::steady_clock::time_point;

// Read end of a pipe from a child; closed when destroyed. Move-only.
class PipeReader {
  public:
    // The error read_until gives when the deadline passes before any byte arrives.
    static constexpr int TIMED_OUT = -1;

    PipeReader() = default;
#ifdef _WIN32
    explicit PipeReader(void* handle) : handle_(handle) {}
#else
    explicit PipeReader(int fd) : fd_(fd) {}
#endif
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    // Bytes read (0 at the end of the stream) or the OS error code. Interrupted reads are retried.
    std::expected<std::size_t, int> read(std::span<char> buffer);
    // As read, but gives up with TIMED_OUT once `deadline` has passed with nothing to read.
    std::expected<std::size_t, int> read_until(std::span<char> buffer, Deadline deadline);
    bool is_open() const;

  private:
    void close();
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// How a process that has been reaped ended: its exit code, or on POSIX the signal that ended it.
struct ExitStatus {
    enum class Kind { Code, Signal };
    Kind kind = Kind::Code;
    unsigned long value = 0;
    bool operator==(const ExitStatus&) const = default;
};

// An exit code as a text; above 255 with its hexadecimal form too, in which Windows writes its
// status codes (0xC0000135: a DLL is missing).
std::string exit_code_text(unsigned long code);

class ChildProcess {
  public:
    enum class State { Alive, Ended, CheckFailed };

    // Whether the child may outlive this program. A bound child ends with the program however
    // the program ends (killed, crashed, a session ended hard), and so does what it starts on
    // Windows: on Linux a parent-death signal is set in the child before it runs the program,
    // on Windows the child runs in a job object that ends its processes when the program's
    // handle to the job closes, and that terminate() ends as a whole. On POSIX a bound child
    // leads a process group of its own, which terminate() ends whole, and which is ended too
    // when the child is seen to have ended. Either may be spawned from any thread.
    enum class Lifetime { Independent, BoundToProgram };

    // On failure: the system's message, " (os error ", the code and ")". A missing or
    // non-executable program is such a failure, never a child that dies at once.
    static std::expected<ChildProcess, std::string> spawn(
        const orvo::AgentCommand& command, Lifetime lifetime = Lifetime::Independent);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Releases the handles only: it never stops the process (on Windows, a bound child that still
    // runs ends with the job's handle).
    ~ChildProcess();

    // Looks without waiting; once it has answered Ended the process is reaped.
    State try_wait();
    // Waits until the process ends or `deadline` passes (then Alive).
    State wait_until(Deadline deadline);
    // Asks the system to end the process (SIGKILL / TerminateProcess with exit code 1); errors
    // ignored. Does nothing once the process has been reaped.
    void terminate();
    // Waits without time limit; returns false if the wait failed.
    bool wait();
    // Terminate, then wait: the only way this program stops a child.
    void kill_and_wait();

    // The parent's read ends, handed over once to whoever reads them.
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    long pid() const;
    // Once the process has been reaped: how it ended, when the system said.
    std::optional<ExitStatus> exit_status() const { return exit_status_; }

  private:
    ChildProcess() = default;
    void release();
#ifdef _WIN32
    void mark_reaped();
#endif
#ifdef _WIN32
    void* process_ = nullptr;
    void* thread_ = nullptr;
    void* job_ = nullptr;
    unsigned long pid_ = 0;
#else
    int pid_ = -1;
    bool own_group_ = false;
#endif
    bool reaped_ = false;
    std::optional<ExitStatus> exit_status_;
    std::optional<PipeReader> stdout_;
    std::optional<PipeReader> stderr_;
};

}  // namespace skyloom
