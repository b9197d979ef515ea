// The fake agent: see fake_agent.hpp for what it does and how a test scripts it.

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
// POSIX leaves this declaration to the program; env_count needs the raw list.
extern char** environ;
#endif

namespace {

using nlohmann::json;

// The Windows branch spells this name again as wide literals, so a rename has to change those as
// well.
const char* const DATA_DIR_ENV = "NESTARI_ORVO_DIR";

// A missing file reads as empty text, which is no valid JSON, so callers that parse it fall back
// as they do for a broken file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

#ifdef _WIN32

// The first call measures and the second converts. The length is passed explicitly, so no
// terminator ends up in the string; empty input returns early because the call rejects a length of
// zero.
std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                          nullptr, nullptr);
    return text;
}

using Stream = DWORD;
const Stream AGENT_STDOUT = STD_OUTPUT_HANDLE;
const Stream AGENT_STDERR = STD_ERROR_HANDLE;

long own_pid() {
    return static_cast<long>(::GetCurrentProcessId());
}

std::optional<std::string> data_dir_env() {
    wchar_t buffer[32768];
    DWORD length = ::GetEnvironmentVariableW(L"NESTARI_ORVO_DIR", buffer, 32768);
    // A length of 0 can also mean a variable set to nothing, so the error code decides between
    // nullopt and an empty string.
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return utf8(std::wstring_view(buffer, length));
}

// Entries of the block whose name is the data folder variable's, in any letter case.
int env_count() {
    // The equals sign belongs to the match, so a longer name with the same beginning is not
    // counted.
    const std::wstring name = L"NESTARI_ORVO_DIR=";
    wchar_t* block = ::GetEnvironmentStringsW();
    int count = 0;
    // The block is a run of terminated strings closed by an empty one; the added 1 steps over each
    // terminator.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        if (::_wcsnicmp(entry, name.c_str(), name.size()) == 0) ++count;
    ::FreeEnvironmentStringsW(block);
    return count;
}

const char* handle_kind(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (::GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return "char";
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK:
            return "disk";
        default:
            return "unknown";
    }
}

// The three standard handles by kind, and what the handle value a test names in
// FAKE_AGENT_PROBE_HANDLE refers to here: the file's name if it is one we inherited, else null.
json open_fds() {
    json handles = {{"stdin", handle_kind(::GetStdHandle(STD_INPUT_HANDLE))},
                    {"stdout", handle_kind(::GetStdHandle(STD_OUTPUT_HANDLE))},
                    {"stderr", handle_kind(::GetStdHandle(STD_ERROR_HANDLE))},
                    {"probe", nullptr}};
    const char* probe = std::getenv("FAKE_AGENT_PROBE_HANDLE");
    if (!probe) return handles;
    auto handle =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(probe, nullptr, 10)));
    wchar_t name[1024];
    // When the buffer is too small the call returns the size it needs, so a length of 1024 or more
    // means no usable name and the probe stays null.
    DWORD length = ::GetFinalPathNameByHandleW(handle, name, 1024, FILE_NAME_NORMALIZED);
    if (length > 0 && length < 1024) handles["probe"] = utf8(std::wstring_view(name, length));
    return handles;
}

void append_log(const std::filesystem::path& dir, const json& entry) {
    if (dir.empty()) return;
    std::string line = entry.dump() + "\n";
    // One write to a handle opened for appending keeps lines of concurrent runs whole.
    HANDLE file = ::CreateFileW((dir / "fake-agent.log").c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Logging is best effort: a log that cannot be opened does not change how the agent behaves.
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

[[noreturn]] void hang() {
    for (;;) ::Sleep(INFINITE);
}

// Loops because one call may take only part of the bytes, and gives up on an error or a write of
// nothing, which would otherwise repeat forever.
void write_all(Stream stream, const std::string& bytes) {
    HANDLE handle = ::GetStdHandle(stream);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &written, nullptr) ||
            written == 0)
            return;
        done += written;
    }
}

#else

using Stream = int;
const Stream AGENT_STDOUT = STDOUT_FILENO;
const Stream AGENT_STDERR = STDERR_FILENO;

long own_pid() {
    return static_cast<long>(::getpid());
}

std::optional<std::string> data_dir_env() {
    if (const char* value = std::getenv(DATA_DIR_ENV)) return std::string(value);
    return std::nullopt;
}

// Open descriptors, without the one that lists them.
json open_fds() {
    json fds = json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    // The listing itself opens a descriptor, which would show up in every result if it were not
    // left out.
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

// Walks the raw environment because getenv gives back a single value and would hide a variable
// passed twice. Unlike on Windows, letter case counts.
int env_count() {
    std::string prefix = std::string(DATA_DIR_ENV) + "=";
    int count = 0;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) ++count;
    return count;
}

void append_log(const std::filesystem::path& dir, const json& entry) {
    if (dir.empty()) return;
    // The newline joins the entry before writing, so a single call can carry the whole line.
    std::string line = entry.dump() + "\n";
    // One write with O_APPEND keeps lines of concurrent runs whole.
    int fd =
        ::open((dir / "fake-agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

[[noreturn]] void hang() {
    // The pause call returns after a handled signal, so the loop goes back to waiting; a signal
    // with its default deadly action still ends the process.
    for (;;) ::pause();
}

void write_all(Stream fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

#endif

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Turns each pair of digits into a byte: "414a" gives "AJ". An odd last digit is dropped, and a
// pair such as "zz" makes stoi throw, which fake_agent turns into exit code 70.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Sets the token and keeps the other members of the file; a missing or unreadable config starts as
// an empty object. The stream closes within the last statement, so the token is in the file before
// the caller prints its next line.
void write_token(const std::filesystem::path& dir, const std::string& token) {
    auto path = dir / "orvo.json";
    json config = json::parse(read_file(path), nullptr, false);
    if (!config.is_object()) config = json::object();
    config["token"] = token;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << config.dump(2);
}

const char* const DEFAULT_PAIR_URL_LINE =
    R"({"event":"pair_url","url":"http://127.0.0.1:9/pair?code=ABC&step=2"})";

// "token_between" and "stdout_after_token" exist only to give the pair role its default order.
json default_script(const std::string& role) {
    // The inner braces make an array of one string, the form write_lines walks through.
    if (role == "status") return {{"stdout", {R"({"connected": true})"}}};
    if (role == "pair")
        return {{"stdout", {DEFAULT_PAIR_URL_LINE}},
                {"token_between", "fake-token"},
                {"stdout_after_token", {R"({"event":"paired"})"}}};
    // Any other role, an empty one included, stays running until it is killed.
    return {{"hang", true}};
}

// "<role>@<version>" (the name of the folder the program lies in) before "<role>".
json load_script(const std::filesystem::path& dir, const std::string& role,
                 const std::string& version) {
    if (!dir.empty()) {
        // Parsing without exceptions yields a discarded value for a missing or broken file, so the
        // is_object test below fails and the role's default applies.
        json script = json::parse(read_file(dir / "fake-agent.json"), nullptr, false);
        for (const std::string& key : {role + "@" + version, role})
            if (script.is_object() && script.contains(key) && script[key].is_object())
                return script[key];
    }
    return default_script(role);
}

// Each line is 99 characters and a newline, so the total rounds up to a multiple of 100: asking
// for 250 bytes writes 300.
void flood(Stream stream, long long bytes) {
    const std::string line(99, 'x');
    for (long long done = 0; done < bytes; done += 100) write_all(stream, line + "\n");
}

void write_lines(Stream stream, const json& script, const char* key, long line_delay) {
    if (!script.contains(key)) return;
    // Both versions of write_all hand bytes straight to the system, so the chosen line ending
    // arrives unchanged.
    const std::string end = script.value("crlf", false) ? "\r\n" : "\n";
    for (const auto& line : script[key]) {
        write_all(stream, line.get<std::string>() + end);
        // The pause follows the last line too, so it also delays whatever step comes next in run.
        sleep_ms(line_delay);
    }
}

#ifndef _WIN32
// A process of its own that keeps the standard handles and lives until it is killed.
void spawn_grandchild(const std::filesystem::path& dir) {
    const pid_t pid = ::fork();
    // The parent returns here, and so does a failed fork, which is not reported. The child must
    // never return, or it would play the script a second time.
    if (pid != 0) return;
    append_log(dir, {{"role", "grandchild"}, {"pid", own_pid()}});
    hang();
}
#endif

// Plays the script's steps in a fixed order, whatever their order in the JSON. A value of the
// wrong type throws and ends the run through the handler in fake_agent, after the steps before it
// have already taken effect.
int run(const std::string& role, const std::filesystem::path& dir, const std::string& version) {
    json script = load_script(dir, role, version);
#ifndef _WIN32
    if (script.value("grandchild", false)) spawn_grandchild(dir);
#endif
    long line_delay = script.value("line_delay_ms", 0L);
    // Comes before the token and all scripted output, so a reader sees nothing at all during this
    // wait.
    sleep_ms(script.value("delay_ms", 0L));
    if (script.contains("write_token")) write_token(dir, script["write_token"].get<std::string>());
    write_lines(AGENT_STDOUT, script, "stdout", line_delay);
    // Falls between the two groups of output lines: a reader that sees the default "paired" event
    // can already find the token in the config.
    if (script.contains("token_between"))
        write_token(dir, script["token_between"].get<std::string>());
    write_lines(AGENT_STDOUT, script, "stdout_after_token", line_delay);
    if (script.contains("stdout_raw"))
        write_all(AGENT_STDOUT, from_hex(script["stdout_raw"].get<std::string>()));
    write_lines(AGENT_STDERR, script, "stderr", line_delay);
    if (script.contains("flood_bytes")) flood(AGENT_STDOUT, script["flood_bytes"].get<long long>());
    if (script.contains("long_line_bytes"))
        write_all(AGENT_STDERR,
                  std::string(script["long_line_bytes"].get<std::size_t>(), 'y') + "\ntail\n");
#ifndef _WIN32
    // A signal that ends the process stops here; one that is ignored lets the run go on to hang or
    // to its exit code.
    if (script.contains("signal")) ::raise(script["signal"].get<int>());
#endif
    // Checked before the exit code, so a script with both never reaches the code.
    if (script.value("hang", false)) hang();
    return script.value("exit_code", 0);
}

int fake_agent(const std::vector<std::string>& argv) {
    std::string role = argv.size() > 1 ? argv[1] : "";
    auto dir_env = data_dir_env();
    // The u8string makes the path decode these bytes as UTF-8; a plain string would go through the
    // code page on Windows.
    std::filesystem::path dir =
        dir_env ? std::filesystem::path(std::u8string(dir_env->begin(), dir_env->end()))
                : std::filesystem::path();
    json args = json::array();
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
    // Logged before the script is read, so the run leaves its record even if the script is broken,
    // hangs or kills the process.
    append_log(dir, {{"role", role},
                     {"args", args},
                     {"pid", own_pid()},
                     {"data_dir", dir_env ? json(*dir_env) : json(nullptr)},
                     {"env_count", env_count()},
                     {"fds", open_fds()}});
    try {
        // A program started as "/x/1.1.0/agent" gives "1.1.0"; a bare name without a folder gives
        // an empty version.
        const std::string version =
            argv.empty() ? "" : std::filesystem::path(argv[0]).parent_path().filename().string();
        return run(role, dir, version);
    } catch (const std::exception& e) {
        write_all(AGENT_STDERR, std::string("fake agent: ") + e.what() + "\n");
        return 70;
    }
}

}  // namespace

#ifdef _WIN32
// The wide entry point: arguments arrive as the system parsed them, in UTF-16.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    // Converting here gives fake_agent UTF-8 text, as it expects for the data folder too.
    for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
    return fake_agent(args);
}
#else
int main(int argc, char** argv) {
    return fake_agent(std::vector<std::string>(argv, argv + argc));
}
#endif
