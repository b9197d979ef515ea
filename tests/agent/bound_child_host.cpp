// A program that holds a child bound to its own life: it starts argv[1] with the arguments that
// follow, bound, writes the child's process id on a line of its own, and then waits to be ended
// (by itself after a minute at most, so a failed test leaves nothing behind for long).

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "desktop/agent/child_process.hpp"
#include "tests/agent/child_helpers.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto child = skyloom::ChildProcess::spawn(
        agenttest::command_for(argv[1], std::vector<std::string>(argv + 2, argv + argc)),
        skyloom::ChildProcess::Lifetime::BoundToProgram);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf("%ld\n", child->pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    child->kill_and_wait();
    return 0;
}
