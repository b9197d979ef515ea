#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/agent/child_process.hpp"
#include "launcher/support/platform.hpp"
#include "launcher/support/wide_text_windows.hpp"

namespace skyloom {

namespace {

std::wstring to_wide(const std::string& text) {
    return orvo::platform::utf8_to_wide(text, false).value_or(std::wstring());
}

std::string os_error_text(DWORD code) {
    const std::error_code error(static_cast<int>(code), std::system_category());
    return orvo::platform::error_text(error) + " (os error " + std::to_string(code) + ")";
}

// Accepts both of the system's "no handle" values, since CreateFileW fails with
// INVALID_HANDLE_VALUE and other calls fail with null.
struct HandleCloser {
    void operator()(void* handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// For initialized lists only: the list is torn down first, then its heap block is freed.
struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // These backslashes end up in front of the closing quote, so they are doubled to keep
            // it from being read as a literal one: `a b\` becomes `"a b\\"`.
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubled for the backslashes themselves, plus one to escape the quote: one backslash
            // before a quote becomes three, and a quote with none before it gets one.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

std::wstring command_line(const orvo::AgentCommand& command) {
    std::wstring line;
    // The program goes first, as the child's argument zero. It is already a path, while the
    // arguments are converted from UTF-8.
    append_quoted(line, command.program.wstring());
    for (const auto& arg : command.args) append_quoted(line, to_wide(arg));
    return line;
}

std::wstring upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// "NAME=value\0...\0\0", sorted by name without letter case as the system expects.
std::vector<wchar_t> environment_block(const orvo::AgentCommand& command) {
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [name, value] : command.env)
        entries.emplace_back(to_wide(name), to_wide(value));
    // The sort is stable, so names that differ only in letter case keep the order they had in
    // command.env.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return upper(a.first) < upper(b.first); });
    std::vector<wchar_t> block;
    for (const auto& [name, value] : entries) {
        block.insert(block.end(), name.begin(), name.end());
        block.push_back(L'=');
        block.insert(block.end(), value.begin(), value.end());
        block.push_back(L'\0');
    }
    // An empty environment still needs two terminators. Otherwise the last entry has already
    // supplied the first: A=1 and b=2 give "A=1\0b=2\0\0".
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.bInheritHandle = TRUE;
    return attributes;
}

std::expected<Handle, DWORD> open_null_device() {
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE handle =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &attributes, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
    return Handle(handle);
}

// The child's end inheritable, ours not.
struct Pipe {
    Handle parent;
    Handle child;
};

std::expected<Pipe, DWORD> make_output_pipe() {
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &attributes, 0)) return std::unexpected(GetLastError());
    Pipe pipe{Handle(read_end), Handle(write_end)};
    // CreatePipe made both ends inheritable. A copy of the read end in another process would keep
    // the pipe open after we close ours, and the writer would not notice that its reader has gone.
    if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0))
        return std::unexpected(GetLastError());
    return pipe;
}

// The first three members own the handles; the last three only borrow from them, and stay valid
// when the struct is moved because the handle values do not change. It must live until the process
// is created and be destroyed afterwards: while our copy of a write end is open, the reader never
// sees the end of the stream.
struct StdHandles {
    Handle null_device;
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    HANDLE in_handle = nullptr;
    HANDLE out_handle = nullptr;
    HANDLE err_handle = nullptr;

    // Each handle once: the handle list refuses duplicates.
    std::vector<HANDLE> inherited() const {
        std::vector<HANDLE> list;
        // With both outputs on the null device the list has one entry; with both piped it has
        // three.
        for (HANDLE h : {in_handle, out_handle, err_handle})
            if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
        return list;
    }
};

std::expected<HANDLE, DWORD> output_handle(orvo::StdHandle role, StdHandles& handles,
                                           std::optional<Pipe>& pipe) {
    if (role == orvo::StdHandle::Null) return handles.null_device.get();
    auto made = make_output_pipe();
    if (!made) return std::unexpected(made.error());
    // Stored with its owner before the raw handle is returned, so that the handle outlives this
    // call.
    pipe = std::move(*made);
    return pipe->child.get();
}

std::expected<StdHandles, DWORD> make_std_handles(const orvo::AgentCommand& command) {
    StdHandles handles;
    auto null_device = open_null_device();
    if (!null_device) return std::unexpected(null_device.error());
    // Set before the outputs are made, since output_handle lends out this same handle for a Null
    // role.
    handles.null_device = std::move(*null_device);
    // No role feeds the agent's standard input, so it is always the null device.
    handles.in_handle = handles.null_device.get();
    auto out = output_handle(command.stdout_handle, handles, handles.out);
    if (!out) return std::unexpected(out.error());
    handles.out_handle = *out;
    auto err = output_handle(command.stderr_handle, handles, handles.err);
    if (!err) return std::unexpected(err.error());
    handles.err_handle = *err;
    return handles;
}

std::expected<AttributeList, DWORD> handle_list_attribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!raw) return std::unexpected(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        DWORD code = GetLastError();
        HeapFree(GetProcessHeap(), 0, raw);
        return std::unexpected(code);
    }
    AttributeList list(raw);
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected(GetLastError());
    return list;
}

}  // namespace

// ---- PipeReader ----

PipeReader::PipeReader(PipeReader&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    // Without this check a self-move would close the handle and leave the reader empty.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

PipeReader::~PipeReader() {
    close();
}

void PipeReader::close() {
    if (handle_) CloseHandle(std::exchange(handle_, nullptr));
}

bool PipeReader::is_open() const {
    return handle_ != nullptr;
}

std::expected<std::size_t, int> PipeReader::read(std::span<char> buffer) {
    if (!handle_) return std::unexpected(static_cast<int>(ERROR_INVALID_HANDLE));
    DWORD count = 0;
    // ReadFile counts in 32 bits, so a larger buffer is filled only in part and the caller reads
    // again.
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (ReadFile(handle_, buffer.data(), size, &count, nullptr)) return count;
    DWORD code = GetLastError();
    // Every write end is closed and the pipe is drained: this is the normal end of the stream, not
    // an error.
    if (code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(static_cast<int>(code));
}

std::expected<std::size_t, int> PipeReader::read_until(std::span<char> buffer, Deadline deadline) {
    if (!handle_) return std::unexpected(static_cast<int>(ERROR_INVALID_HANDLE));
    // Anonymous pipes have no overlapped reads: look, and read only what is already there.
    for (;;) {
        DWORD available = 0;
        // The look comes before the deadline check, so bytes already waiting are returned even
        // when the deadline has passed. It also relies on a single reader: if another took the
        // bytes after the look, the read below could block past the deadline.
        if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) {
            DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) return 0;
            return std::unexpected(static_cast<int>(code));
        }
        if (available > 0)
            return read(buffer.first(std::min<std::size_t>(buffer.size(), available)));
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(TIMED_OUT);
        // The deadline is noticed only between naps, so a time-out can come some 10 ms late.
        Sleep(10);
    }
}

// ---- ChildProcess ----

namespace {

// A job whose processes all end when its last handle closes; the child is created suspended and
// resumed only once it is in the job, so nothing it starts escapes it.
std::expected<HANDLE, DWORD> bind_to_job(HANDLE process, HANDLE thread) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return std::unexpected(GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, process) || ResumeThread(thread) == static_cast<DWORD>(-1)) {
        DWORD code = GetLastError();
        CloseHandle(job);
        return std::unexpected(code);
    }
    return job;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const orvo::AgentCommand& command,
                                                             Lifetime lifetime) {
    auto handles = make_std_handles(command);
    if (!handles) return std::unexpected(os_error_text(handles.error()));
    // Declared before `attributes`, which points into it, and so destroyed after it.
    auto inherited = handles->inherited();
    auto attributes = handle_list_attribute(inherited);
    if (!attributes) return std::unexpected(os_error_text(attributes.error()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles->in_handle;
    startup.StartupInfo.hStdOutput = handles->out_handle;
    startup.StartupInfo.hStdError = handles->err_handle;
    startup.lpAttributeList = attributes->get();

    std::wstring program = command.program.wstring();
    // A named, writable string, because CreateProcessW may modify the command line it is given.
    std::wstring line = command_line(command);
    auto environment = environment_block(command);
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    if (lifetime == Lifetime::BoundToProgram) flags |= CREATE_SUSPENDED;

    PROCESS_INFORMATION info{};
    // Inheritance must be on for the handle list to work; the list then narrows it to the standard
    // handles.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), nullptr, &startup.StartupInfo, &info))
        return std::unexpected(os_error_text(GetLastError()));

    // Takes over both handles at once, so that the failure return below closes them too.
    ChildProcess child;
    child.process_ = info.hProcess;
    child.thread_ = info.hThread;
    child.pid_ = info.dwProcessId;
    if (lifetime == Lifetime::BoundToProgram) {
        auto job = bind_to_job(info.hProcess, info.hThread);
        if (!job) {
            // The child may still be suspended outside the job, where it would neither run nor end
            // by itself.
            child.kill_and_wait();
            return std::unexpected(os_error_text(job.error()));
        }
        child.job_ = *job;
    }
    if (handles->out) child.stdout_.emplace(handles->out->parent.release());
    if (handles->err) child.stderr_.emplace(handles->err->parent.release());
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      thread_(std::exchange(other.thread_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_status_(other.exit_status_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    // Moving from an optional leaves it engaged with an emptied reader, so the source is reset to
    // hold none.
    other.stdout_.reset();
    other.stderr_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Closes what this object held before taking over the other's handles. If that was a bound
        // child still running, it ends here.
        release();
        process_ = std::exchange(other.process_, nullptr);
        thread_ = std::exchange(other.thread_, nullptr);
        job_ = std::exchange(other.job_, nullptr);
        pid_ = std::exchange(other.pid_, 0);
        // The source counts as reaped, so waiting on it returns at once instead of using its null
        // handle.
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

// Closing the job's last handle ends what is still in it: releasing a bound child that still
// runs stops it, as the program's own end does.
void ChildProcess::release() {
    if (job_) CloseHandle(std::exchange(job_, nullptr));
    if (thread_) CloseHandle(std::exchange(thread_, nullptr));
    if (process_) CloseHandle(std::exchange(process_, nullptr));
    stdout_.reset();
    stderr_.reset();
}

ChildProcess::State ChildProcess::try_wait() {
    // A deadline of now leaves no time, which becomes a time-out of 0: a look without waiting.
    return wait_until(std::chrono::steady_clock::now());
}

ChildProcess::State ChildProcess::wait_until(Deadline deadline) {
    if (reaped_) return State::Ended;
    if (!process_) return State::CheckFailed;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD timeout =
        left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    switch (WaitForSingleObject(process_, timeout)) {
        case WAIT_OBJECT_0:
            mark_reaped();
            return State::Ended;
        case WAIT_TIMEOUT:
            return State::Alive;
        default:
            return State::CheckFailed;
    }
}

void ChildProcess::mark_reaped() {
    reaped_ = true;
    DWORD code = 0;
    if (GetExitCodeProcess(process_, &code))
        exit_status_ = ExitStatus{ExitStatus::Kind::Code, code};
}

// A bound child is ended with everything it started.
void ChildProcess::terminate() {
    // Termination is only requested here, and the processes may still be ending when this returns;
    // kill_and_wait adds the wait. The 1 is the exit code that mark_reaped then finds, with
    // Kind::Code.
    if (job_) TerminateJobObject(job_, 1);
    if (process_) TerminateProcess(process_, 1);
}

bool ChildProcess::wait() {
    if (reaped_) return true;
    if (!process_) return false;
    // A failed wait leaves reaped_ unset, so the caller may try again.
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return false;
    mark_reaped();
    return true;
}

long ChildProcess::pid() const {
    return static_cast<long>(pid_);
}

}  // namespace skyloom
