// The demo agent: the three roles the desktop program runs, against the demo vendor server.
//   start [--foreground]             heartbeat until terminated
//   status [--json]                  {"connected":...}
//   pair [--json] [--server URL]     pair_url, then paired or error

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "launcher/data/config.hpp"
#include "tools/demo/agent_pair.hpp"
#include "tools/demo/agent_run.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: orvo-cli start [--foreground] | status [--json] | pair [--json] [--server URL]";

struct Arguments {
    std::string command;
    std::optional<std::string> server;
    bool valid = true;
};

Arguments parse(const std::vector<std::string>& args) {
    Arguments parsed;
    if (args.empty()) return {.valid = false};
    parsed.command = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json" || args[i] == "--foreground") continue;
        if (args[i] == "--server" && i + 1 < args.size()) {
            parsed.server = args[++i];
            continue;
        }
        parsed.valid = false;
    }
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args = parse({argv + 1, argv + argc});
    if (args.valid && args.command == "start") return demo::run_foreground();
    if (args.valid && args.command == "status") return demo::run_status();
    if (args.valid && args.command == "pair")
        return demo::run_pair(args.server.value_or(orvo::load_server_url()));
    std::cerr << USAGE << '\n';
    return 2;
}
