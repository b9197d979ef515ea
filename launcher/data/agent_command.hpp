#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

enum class StdHandle { Null, Pipe };

// One agent child process as data; built fresh for every invocation.
struct AgentCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    // The whole environment the child gets, as UTF-8 name/value pairs.
    std::vector<std::pair<std::string, std::string>> env;
    StdHandle stdin_handle = StdHandle::Null;
    StdHandle stdout_handle = StdHandle::Null;
    StdHandle stderr_handle = StdHandle::Null;
    bool no_window = true;  // CREATE_NO_WINDOW on Windows
    bool operator==(const AgentCommand&) const = default;
};

// The three roles, each with this process's environment inherited whole.
AgentCommand agent_start_command(const std::filesystem::path& program);
AgentCommand agent_pair_command(const std::filesystem::path& program,
                                const std::string& server_url);
AgentCommand agent_status_command(const std::filesystem::path& program);

// Sets NESTARI_ORVO_DIR, replacing an inherited variable of that name (without letter case
// on Windows, with it elsewhere) instead of adding a second one.
AgentCommand& set_agent_env(AgentCommand& command, const std::filesystem::path& data_dir);
// The same for a freshly built command: set_agent_env(agent_start_command(p), data_dir()).
AgentCommand set_agent_env(AgentCommand&& command, const std::filesystem::path& data_dir);

}  // namespace orvo
