// The fake agent: see fake_agent.hpp for what it does and how a test scripts it.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

const char* const DATA_DIR_ENV = "NESTARI_ORVO_DIR";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Open descriptors, without the one that lists them.
json open_fds() {
    json fds = json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

int env_count() {
    std::string prefix = std::string(DATA_DIR_ENV) + "=";
    int count = 0;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) ++count;
    return count;
}

void append_log(const std::filesystem::path& dir, const json& entry) {
    if (dir.empty()) return;
    std::string line = entry.dump() + "\n";
    // One write with O_APPEND keeps lines of concurrent runs whole.
    int fd = ::open((dir / "fake-agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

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
    if (role == "status") return {{"stdout", {R"({"connected": true})"}}};
    if (role == "pair")
        return {{"stdout", {DEFAULT_PAIR_URL_LINE}},
                {"token_between", "fake-token"},
                {"stdout_after_token", {R"({"event":"paired"})"}}};
    return {{"hang", true}};
}

json load_script(const std::filesystem::path& dir, const std::string& role) {
    if (!dir.empty()) {
        json script = json::parse(read_file(dir / "fake-agent.json"), nullptr, false);
        if (script.is_object() && script.contains(role) && script[role].is_object())
            return script[role];
    }
    return default_script(role);
}

void write_lines(int fd, const json& script, const char* key, long line_delay) {
    if (!script.contains(key)) return;
    for (const auto& line : script[key]) {
        write_all(fd, line.get<std::string>() + "\n");
        sleep_ms(line_delay);
    }
}

int run(const std::string& role, const std::filesystem::path& dir) {
    json script = load_script(dir, role);
    long line_delay = script.value("line_delay_ms", 0L);
    sleep_ms(script.value("delay_ms", 0L));
    if (script.contains("write_token")) write_token(dir, script["write_token"].get<std::string>());
    write_lines(STDOUT_FILENO, script, "stdout", line_delay);
    if (script.contains("token_between"))
        write_token(dir, script["token_between"].get<std::string>());
    write_lines(STDOUT_FILENO, script, "stdout_after_token", line_delay);
    if (script.contains("stdout_raw"))
        write_all(STDOUT_FILENO, from_hex(script["stdout_raw"].get<std::string>()));
    write_lines(STDERR_FILENO, script, "stderr", line_delay);
    if (script.value("hang", false)) hang();
    return script.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    const char* dir_env = std::getenv(DATA_DIR_ENV);
    std::filesystem::path dir = dir_env ? dir_env : "";
    json args = json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    append_log(dir, {{"role", role},
                     {"args", args},
                     {"pid", static_cast<long>(::getpid())},
                     {"data_dir", dir_env ? json(dir_env) : json(nullptr)},
                     {"env_count", env_count()},
                     {"fds", open_fds()}});
    try {
        return run(role, dir);
    } catch (const std::exception& e) {
        write_all(STDERR_FILENO, std::string("fake agent: ") + e.what() + "\n");
        return 70;
    }
}
