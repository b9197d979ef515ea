#pragma once

// The fake agent: a real child program that tests install as a version's orvo-cli. Its
// behaviour per role ("start", "pair", "status") comes from <data folder>/fake-agent.json:
//   {"<role>": {"stdout": [lines], "stderr": [lines], "stdout_raw": "hex bytes",
//               "delay_ms": n, "line_delay_ms": n, "write_token": "tok",
//               "exit_code": n, "hang": true, "crlf": true, "signal": n,
//               "flood_bytes": n, "long_line_bytes": n, "grandchild": true}}
// With "grandchild" (POSIX) it first forks a process that logs {"role": "grandchild", "pid"} and
// hangs. A member "<role>@<version>" is taken before "<role>" by the copy installed as that
// version. Order of a run: delay_ms, write_token, stdout lines, stdout_raw, stderr lines
// (line_delay_ms after each line; CR LF ends lines instead of LF with "crlf"), flood_bytes of
// 100-byte lines on stdout, one line of long_line_bytes and then "tail" on stderr, the signal
// raised (POSIX), then hang or exit. Without a member for its role it behaves by default: start
// hangs; status prints {"connected": true}; pair prints a pair_url line, writes the token
// "fake-token" and prints {"event":"paired"}. Every run first appends one JSON line to <data
// folder>/fake-agent.log: {"role", "args", "pid", "data_dir", "env_count", "fds"}.

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/data/paths.hpp"

namespace testsupport {

inline std::filesystem::path fake_agent_path() {
    return FAKE_AGENT_PATH;
}

// Copies the fake agent to orvo::agent_path(version); `data_dir` must be the folder that
// NESTARI_ORVO_DIR names. Returns the installed path.
inline std::filesystem::path install_fake_agent(const std::filesystem::path& data_dir,
                                                std::string_view version) {
    if (orvo::data_dir() != data_dir)
        throw std::runtime_error("install_fake_agent: NESTARI_ORVO_DIR is not " +
                                 data_dir.string());
    auto target = orvo::agent_path(version);
    std::filesystem::create_directories(target.parent_path());
#ifdef _WIN32
    std::filesystem::copy_file(fake_agent_path(), target,
                               std::filesystem::copy_options::overwrite_existing);
#else
    std::ifstream in(fake_agent_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) throw std::runtime_error("install_fake_agent: cannot read the fake agent");
    // Close-on-exec, so a child spawned meanwhile cannot keep it open for writing (ETXTBSY).
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw std::runtime_error("install_fake_agent: cannot create " + target.string());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!rest.empty()) throw std::runtime_error("install_fake_agent: short write");
    std::filesystem::permissions(target, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
#endif
    return target;
}

inline void write_fake_script(const std::filesystem::path& data_dir, const nlohmann::json& script) {
    std::ofstream(data_dir / "fake-agent.json", std::ios::binary | std::ios::trunc)
        << script.dump();
}

// One entry per run of the fake agent, oldest first.
inline std::vector<nlohmann::json> read_fake_log(const std::filesystem::path& data_dir) {
    std::vector<nlohmann::json> runs;
    std::ifstream in(data_dir / "fake-agent.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded()) runs.push_back(std::move(entry));
    }
    return runs;
}

}  // namespace testsupport
