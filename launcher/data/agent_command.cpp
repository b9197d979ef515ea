#include "launcher/data/agent_command.hpp"

#include <algorithm>

#include "launcher/data/paths.hpp"
#include "launcher/support/platform.hpp"

namespace orvo {
namespace fs = std::filesystem;

namespace {

AgentCommand make_command(const fs::path& program, std::vector<std::string> args, StdHandle out,
                          StdHandle err) {
    return AgentCommand{
        .program = program,
        .args = std::move(args),
        .env = platform::environment(),
        .stdin_handle = StdHandle::Null,
        .stdout_handle = out,
        .stderr_handle = err,
        .no_window = true,
    };
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_env_name(std::string_view a, std::string_view b) {
    if (!platform::env_names_ignore_case()) return a == b;
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

}  // namespace

AgentCommand agent_start_command(const fs::path& program) {
    return make_command(program, {"start", "--foreground"}, StdHandle::Null, StdHandle::Null);
}

AgentCommand agent_pair_command(const fs::path& program, const std::string& server_url) {
    return make_command(program, {"pair", "--json", "--server", server_url}, StdHandle::Pipe,
                        StdHandle::Pipe);
}

AgentCommand agent_status_command(const fs::path& program) {
    return make_command(program, {"status", "--json"}, StdHandle::Pipe, StdHandle::Null);
}

AgentCommand& set_agent_env(AgentCommand& command, const fs::path& data_dir) {
    const std::string name(DATA_DIR_ENV);
    std::string value = platform::to_utf8_lossy(data_dir);
    auto& env = command.env;
    auto first =
        std::ranges::find_if(env, [&](const auto& e) { return same_env_name(e.first, name); });
    if (first == env.end()) {
        env.emplace_back(name, std::move(value));
        return command;
    }
    *first = {name, std::move(value)};
    // Any further entry of the same name would let the child see the old folder.
    env.erase(std::remove_if(std::next(first), env.end(),
                             [&](const auto& e) { return same_env_name(e.first, name); }),
              env.end());
    return command;
}

AgentCommand set_agent_env(AgentCommand&& command, const fs::path& data_dir) {
    set_agent_env(command, data_dir);
    return std::move(command);
}

}  // namespace orvo
