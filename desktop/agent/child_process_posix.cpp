#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/agent/child_process.hpp"
#include "desktop/agent/spawn_actions_posix.hpp"
#include "launcher/support/fd_posix.hpp"
#include "launcher/support/platform.hpp"

namespace skyloom {

namespace {

std::string os_error_text(int code) {
    return orvo::platform::error_text({code, std::system_category()}) + " (os error " +
           std::to_string(code) + ")";
}

struct FileActionsDeleter {
    void operator()(posix_spawn_file_actions_t* actions) const {
        posix_spawn_file_actions_destroy(actions);
        delete actions;
    }
};
using FileActions = std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>;

using orvo::Fd;

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends close-on-exec, and above the standard descriptors, so that the dup2 onto 0/1/2 in
// the child never meets an end that already sits on its target.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    for (Fd* end : {&pipe.read_end, &pipe.write_end}) {
        if (end->get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return std::unexpected(errno);
        *end = Fd(moved);
    }
    return pipe;
}

// What one standard descriptor of the child is made of; `parent` is kept by us for a pipe.
struct StdSetup {
    std::optional<Pipe> pipe;
};

int add_std_handle(posix_spawn_file_actions_t* actions, orvo::StdHandle handle, int target,
                   StdSetup& setup) {
    if (handle == orvo::StdHandle::Null) {
        int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0);
    }
    auto pipe = make_pipe();
    if (!pipe) return pipe.error();
    int child_end = target == STDIN_FILENO ? pipe->read_end.get() : pipe->write_end.get();
    setup.pipe = std::move(*pipe);
    return posix_spawn_file_actions_adddup2(actions, child_end, target);
}

std::vector<std::string> env_strings(const orvo::AgentCommand& command) {
    std::vector<std::string> entries;
    entries.reserve(command.env.size());
    for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
    return entries;
}

ExitStatus exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return {ExitStatus::Kind::Signal, static_cast<unsigned long>(WTERMSIG(wait_status))};
    return {ExitStatus::Kind::Code, static_cast<unsigned long>(WEXITSTATUS(wait_status))};
}

// A descriptor of /dev/null above the standard ones, close-on-exec.
std::expected<Fd, int> open_null() {
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0) return std::unexpected(errno);
    if (null.get() > STDERR_FILENO) return null;
    Fd moved(::fcntl(null.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (moved.get() < 0) return std::unexpected(errno);
    return moved;
}

// In the forked child, before exec: every descriptor above the standard ones is to close at
// exec (closing them now would close the pipe that reports a failed exec).
void close_others_at_exec(int highest) {
    constexpr unsigned CLOSE_RANGE_CLOEXEC_FLAG = 1u << 2;
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC_FLAG) == 0) return;
    for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// posix_spawn runs nothing in the child before exec, and the parent-death signal must be set
// there: this child is forked, and until exec it makes only async-signal-safe calls. `std_fds`
// become its descriptors 0, 1 and 2. A failed exec comes back through a close-on-exec pipe, so
// such a program is a failure here too, never a child that dies at once.
std::expected<pid_t, int> fork_bound_child(const char* program, char* const argv[],
                                           char* const envp[], const int std_fds[3]) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const long highest = ::sysconf(_SC_OPEN_MAX);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        int error = 0;
        // A group of its own, so that what it starts can be ended with it.
        if (::setpgid(0, 0) != 0) error = errno;
        if (error == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
        // A program that ended before the signal was set can no longer send it.
        if (error == 0 && ::getppid() != parent) ::_exit(127);
        for (int target = 0; target < 3 && error == 0; ++target)
            if (::dup2(std_fds[target], target) < 0) error = errno;
        if (error == 0) {
            close_others_at_exec(highest > 0 ? static_cast<int>(std::min(highest, 1L << 20))
                                             : 1024);
            ::execve(program, argv, envp);
            error = errno;
        }
        [[maybe_unused]] auto written = ::write(report_write.get(), &error, sizeof error);
        ::_exit(127);
    }
    report_write = Fd();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof error)) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// The program, its argument list and its environment as exec takes them, built once for either
// way of starting a child. The pointers lead into the strings: neither copied nor moved.
class ExecLists {
  public:
    explicit ExecLists(const orvo::AgentCommand& command)
        : program_(command.program.string()),
          args_(arguments(program_, command)),
          env_(env_strings(command)),
          argv_(pointers(args_)),
          envp_(pointers(env_)) {}
    ExecLists(const ExecLists&) = delete;
    ExecLists& operator=(const ExecLists&) = delete;

    const char* program() const { return program_.c_str(); }
    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }

  private:
    static std::vector<std::string> arguments(const std::string& program,
                                              const orvo::AgentCommand& command) {
        std::vector<std::string> args{program};
        args.insert(args.end(), command.args.begin(), command.args.end());
        return args;
    }

    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace

// ---- PipeReader ----

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    close();
}

void PipeReader::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool PipeReader::is_open() const {
    return fd_ >= 0;
}

std::expected<std::size_t, int> PipeReader::read(std::span<char> buffer) {
    if (fd_ < 0) return std::unexpected(EBADF);
    for (;;) {
        auto n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::size_t, int> PipeReader::read_until(std::span<char> buffer, Deadline deadline) {
    if (fd_ < 0) return std::unexpected(EBADF);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(TIMED_OUT);
        pollfd entry{.fd = fd_, .events = POLLIN};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return std::unexpected(errno);
        // POLLHUP without data means the writer is gone: read() then reports the end.
        if (ready > 0) return read(buffer);
    }
}

// ---- ChildProcess ----

namespace {

// Linux sends the parent-death signal when the thread that forked the child ends, not the
// process: every bound child is forked by this one thread, which lives as long as the process.
// Its state is never destroyed, as the thread may still wait on it while the process exits.
struct Forker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
};

Forker& forker() {
    static Forker* const state = [] {
        // Freed if the thread cannot be had; the next spawn tries again.
        auto owned = std::make_unique<Forker>();
        Forker* forker = owned.get();
        std::thread([forker] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(forker->mutex);
                    forker->wake.wait(lock, [forker] { return !forker->jobs.empty(); });
                    job = std::move(forker->jobs.front());
                    forker->jobs.pop_front();
                }
                job();
            }
        }).detach();
        return owned.release();
    }();
    return *state;
}

// fork_bound_child on the forking thread; the error is errno, EAGAIN when that thread cannot be
// had.
std::expected<pid_t, int> fork_bound_child_on_forker(const char* program, char* const argv[],
                                                     char* const envp[], const int std_fds[3]) {
    try {
        Forker& state = forker();
        std::packaged_task<std::expected<pid_t, int>()> task(
            [&] { return fork_bound_child(program, argv, envp, std_fds); });
        auto result = task.get_future();
        {
            std::lock_guard lock(state.mutex);
            state.jobs.push_back([&task] { task(); });
        }
        state.wake.notify_one();
        return result.get();
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().value());
    } catch (...) {
        return std::unexpected(EAGAIN);
    }
}

struct BoundChild {
    pid_t pid = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// The bound form of spawn: the same environment and descriptors (standard input is always the
// null device: no role writes to an agent), through fork_bound_child.
std::expected<BoundChild, std::string> spawn_bound(const orvo::AgentCommand& command) {
    auto null = open_null();
    if (!null) return std::unexpected(os_error_text(null.error()));
    std::optional<Pipe> out, err;
    int std_fds[3] = {null->get(), null->get(), null->get()};
    for (auto [handle, pipe, target] :
         {std::tuple{command.stdout_handle, &out, 1}, std::tuple{command.stderr_handle, &err, 2}}) {
        if (handle == orvo::StdHandle::Null) continue;
        auto made = make_pipe();
        if (!made) return std::unexpected(os_error_text(made.error()));
        *pipe = std::move(*made);
        std_fds[target] = (*pipe)->write_end.get();
    }
    ExecLists lists(command);
    auto pid = fork_bound_child_on_forker(lists.program(), lists.argv(), lists.envp(), std_fds);
    if (!pid) return std::unexpected(os_error_text(pid.error()));
    BoundChild spawned{.pid = *pid};
    if (out) spawned.stdout_fd = out->read_end.release();
    if (err) spawned.stderr_fd = err->read_end.release();
    return spawned;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const orvo::AgentCommand& command,
                                                             Lifetime lifetime) {
    if (lifetime == Lifetime::BoundToProgram) {
        auto spawned = spawn_bound(command);
        if (!spawned) return std::unexpected(spawned.error());
        ChildProcess child;
        child.pid_ = spawned->pid;
        child.own_group_ = true;
        if (spawned->stdout_fd >= 0) child.stdout_.emplace(spawned->stdout_fd);
        if (spawned->stderr_fd >= 0) child.stderr_.emplace(spawned->stderr_fd);
        return child;
    }
    FileActions actions(new posix_spawn_file_actions_t);
    if (int rc = posix_spawn_file_actions_init(actions.get()); rc != 0) {
        delete actions.release();
        return std::unexpected(os_error_text(rc));
    }
    StdSetup in, out, err;
    const std::pair<orvo::StdHandle, StdSetup*> roles[] = {
        {command.stdin_handle, &in}, {command.stdout_handle, &out}, {command.stderr_handle, &err}};
    for (int target = 0; target < 3; ++target) {
        auto [handle, setup] = roles[target];
        if (int rc = add_std_handle(actions.get(), handle, target, *setup); rc != 0)
            return std::unexpected(os_error_text(rc));
    }
    if (int rc = close_other_descriptors(actions.get()); rc != 0)
        return std::unexpected(os_error_text(rc));

    ExecLists lists(command);

    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec (missing file, no permission, bad format) as
    // its own result, so such a program never becomes a child that dies at once.
    if (int rc = ::posix_spawn(&pid, lists.program(), actions.get(), nullptr, lists.argv(),
                               lists.envp());
        rc != 0)
        return std::unexpected(os_error_text(rc));

    ChildProcess child;
    child.pid_ = pid;
    if (out.pipe) child.stdout_.emplace(out.pipe->read_end.release());
    if (err.pipe) child.stderr_.emplace(err.pipe->read_end.release());
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      reaped_(std::exchange(other.reaped_, true)),
      exit_status_(other.exit_status_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.stdout_.reset();
    other.stderr_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        reaped_ = std::exchange(other.reaped_, true);
        exit_status_ = other.exit_status_;
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.stdout_.reset();
        other.stderr_.reset();
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    stdout_.reset();
    stderr_.reset();
}

ChildProcess::State ChildProcess::try_wait() {
    if (reaped_) return State::Ended;
    if (own_group_) {
        // Ended but not yet reaped, its pid still names the group: what it started ends with it,
        // as the job ends it on Windows, and holds no pipe of ours open.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            ::kill(-pid_, SIGKILL);
    }
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return State::Alive;
    if (rc < 0) return State::CheckFailed;
    reaped_ = true;
    exit_status_ = exit_status_of(status);
    return State::Ended;
}

ChildProcess::State ChildProcess::wait_until(Deadline deadline) {
    // A bounded poll: waitpid has no time-out, and a signal-based wait would disturb the
    // other threads of this process.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        State state = try_wait();
        if (state != State::Alive) return state;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return State::Alive;
        std::this_thread::sleep_for(std::min<Deadline::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

void ChildProcess::terminate() {
    // After the reap the pid may already belong to another process.
    if (reaped_ || pid_ <= 0) return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

bool ChildProcess::wait() {
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    reaped_ = true;
    exit_status_ = exit_status_of(status);
    return true;
}

long ChildProcess::pid() const {
    return pid_;
}

}  // namespace skyloom
