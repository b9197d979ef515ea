/*
 * Gives a test a running demo server and removes it again when the object goes. The constructor
 * starts the child, waits for its first output line and then reads the port from a file in the
 * work folder; base_url() and client() are built from that port.
 */
#pragma once

// The demo vendor server started as a child on a free loopback port, with its own work folder.

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/demo/child.hpp"

namespace demotest {

class ServerProcess {
  public:
    explicit ServerProcess(std::vector<std::string> extra_args = {})
        : work_(unique_temp_folder()), child_(arguments(work_, std::move(extra_args)), true) {
        // Waiting for the first line comes before opening the port file. A timeout or an early
        // exit gives an empty banner.
        banner_ = child_.read_line(30s).value_or("");
        std::ifstream in(work_ / "port");
        in >> port_;
        // A port file that cannot be opened leaves -1 here and text that is no number stores 0, so
        // one check covers both.
        if (port_ <= 0) throw std::runtime_error("the demo server did not start: " + banner_);
    }
    ~ServerProcess() {
        child_.send_signal(SIGKILL);
        // Reaps the child before its folder is deleted, so the server is not writing there
        // meanwhile.
        child_.wait(5s);
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& banner() const { return banner_; }
    const std::filesystem::path& work_dir() const { return work_; }
    Child& process() { return child_; }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        return c;
    }

    static std::filesystem::path unique_temp_folder() {
        std::random_device rd;
        auto path = std::filesystem::temp_directory_path() /
                    ("skyloom-demo-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
        return path;
    }

  private:
    static std::vector<std::string> arguments(const std::filesystem::path& work,
                                              std::vector<std::string> extra) {
        // Port 0 lets the server take a free port; the number it got comes back through the port
        // file.
        std::vector<std::string> args = {DEMO_SERVER_PATH,
                                         "--port",
                                         "0",
                                         "--agent",
                                         DEMO_AGENT_PATH,
                                         "--work-dir",
                                         (work / "packages").string(),
                                         "--port-file",
                                         (work / "port").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Must stay declared before child_: members are initialised in this order, and the child's
    // arguments are built from this path.
    std::filesystem::path work_;
    Child child_;
    std::string banner_;
    int port_ = -1;
};

}  // namespace demotest
