// The demo vendor server: builds the agent packages, then serves the update check, the
// packages, pairing and heartbeats on 127.0.0.1 until Ctrl-C or SIGTERM.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "tools/demo/demo_packages.hpp"
#include "tools/demo/server_options.hpp"
#include "tools/demo/server_routes.hpp"
#include "tools/demo/vendor_state.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

const std::vector<std::string> RELEASES = {"1.0.0", "1.1.0"};

std::expected<std::vector<demo::DemoPackage>, std::string> build_packages(
    const demo::ServerOptions& options) {
    std::optional<std::string> signing_key;
    if (options.signing_key) {
        std::ifstream in(*options.signing_key, std::ios::binary);
        std::ostringstream pem;
        if (!(pem << in.rdbuf()))
            return std::unexpected("Cannot read " + options.signing_key->string());
        signing_key = pem.str();
    }
    std::vector<demo::DemoPackage> packages;
    for (const auto& version : RELEASES) {
        auto package = demo::build_package(options.agent, options.work_dir, version, signing_key);
        if (!package) return std::unexpected(package.error());
        packages.push_back(std::move(*package));
    }
    // An update from the first release downloads only what changed.
    if (auto delta = demo::add_delta(packages[0], packages[1], signing_key); !delta)
        return std::unexpected(delta.error());
    return packages;
}

// Written under a temporary name first, so a reader never sees a partial number.
bool write_port_file(const std::filesystem::path& path, int port) {
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

int bind_loopback(httplib::Server& server, int port) {
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

int serve(const demo::ServerOptions& options, const std::vector<demo::DemoPackage>& packages) {
    httplib::Server server;
    int port = bind_loopback(server, options.port);
    if (port <= 0) {
        std::cerr << "Cannot listen on 127.0.0.1:" << options.port << '\n';
        return 1;
    }
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    demo::VendorState state(RELEASES, options.pair_ttl);
    demo::install_routes(server, state, packages, base_url);
    // Before the port file: whoever reads it may signal us at once.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    if (options.port_file && !write_port_file(*options.port_file, port)) {
        std::cerr << "Cannot write " << options.port_file->string() << '\n';
        return 1;
    }

    std::atomic<bool> listening_ended = false;
    std::thread listener([&] {
        server.listen_after_bind();
        listening_ended = true;
    });
    std::cout << "Demo vendor server on " << base_url << std::endl;
    // A signal handler may only set a flag, so the stop itself happens here.
    while (!stop_requested && !listening_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // stop() does nothing until the listener runs, and a signal can come before that.
    while (!listening_ended) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listener.join();
    return stop_requested ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = ".";
    demo::ServerOptions defaults{
        .agent = DEMO_AGENT_DEFAULT_PATH,
        .work_dir = temp / ("skyloom-demo-server-" + demo::random_hex(4).value_or("0"))};
    auto options = demo::parse_server_options({argv + 1, argv + argc}, defaults);
    if (!options) {
        std::cerr << options.error() << '\n' << demo::SERVER_USAGE << '\n';
        return 2;
    }
    auto packages = build_packages(*options);
    if (!packages) {
        std::cerr << "Cannot build the demo packages: " << packages.error() << '\n';
        return 1;
    }
    int status = serve(*options, *packages);
    // A folder of our own making goes with us; one the caller named stays.
    if (options->work_dir == defaults.work_dir) {
        std::error_code ignored;
        std::filesystem::remove_all(options->work_dir, ignored);
    }
    return status;
}
