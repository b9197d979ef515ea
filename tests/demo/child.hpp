#pragma once

// Real child processes for the demo tests: the demo server and the demo agent run as the
// programs they are. Every wait has a deadline, and a child still alive when its object goes
// is killed and reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace demotest {

using namespace std::chrono_literals;

class Child {
  public:
    // Starts `argv[0]` with `argv`; its standard output is a pipe to us when `capture` is set.
    Child(const std::vector<std::string>& argv, bool capture) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        int fds[2] = {-1, -1};
        if (capture && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Whatever the test runner was started with (nohup, a background job), the child
            // starts with the default signal handling, as from a desktop.
            for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(capture ? fds[1] : null, 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (capture) {
            ::close(fds[1]);
            out_ = fds[0];
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The next line of output without its line feed; nothing at the end or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{.fd = out_, .events = POLLIN};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                if (buffer_.empty()) return std::nullopt;
                return std::exchange(buffer_, {});
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit code (128 + n after signal n), or nothing when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return exit_code_;
    }

    pid_t pid() const { return pid_; }

    void send_signal(int sig) {
        if (!exit_code_) ::kill(pid_, sig);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> exit_code_;
};

struct Finished {
    std::optional<int> exit_code;
    std::vector<std::string> lines;
};

// Runs a program to its end, collecting its output lines; bounded by `timeout`.
inline Finished run_to_end(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = 20s) {
    Child child(argv, true);
    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())))
        finished.lines.push_back(*line);
    finished.exit_code = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    return finished;
}

}  // namespace demotest
