// Installs one version twice per round for bench/delta.sh to time, each time over the installed
// version before it, from a vendor on loopback: once through the published delta, once as the
// whole package with no delta published. Usage:
//   delta_bench FROM.tar.zst TO.tar.zst DELTA WORK_DIR ROUNDS
// Prints "delta_s=<best> whole_s=<best> delta_bytes=<n> whole_bytes=<n>": the best install
// times and the bytes each way downloaded (digests included).

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "launcher/data/paths.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/sha256.hpp"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string digest_line(const std::string& bytes) {
    auto hash = orvo::Sha256::create();
    (void)hash->update(std::as_bytes(std::span(bytes)));
    return hash->finish().value() + "\n";
}

struct Vendor {
    std::map<std::string, std::string> files;
    bool with_delta = true;
    std::atomic<std::uint64_t> sent{0};
    httplib::Server http;
    std::thread thread;
    int port = 0;

    void start() {
        http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            const auto found = files.find(req.path);
            if (found == files.end() ||
                (!with_delta && req.path.find(".delta") != std::string::npos)) {
                res.status = 404;
                return;
            }
            sent += found->second.size();
            res.set_content(found->second, "application/octet-stream");
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Vendor() {
        http.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

// One round: a fresh data folder with the version before installed, then the timed install.
std::expected<double, std::string> timed_install(Vendor& vendor, const fs::path& data) {
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("NESTARI_ORVO_DIR", data.c_str(), 1);
    orvo::InstallSettings settings;
    settings.log = nullptr;
    settings.package_keys.clear();
    if (auto a = orvo::install_package(vendor.url("/a.tar.zst"), "1.0.0", {}, settings); !a)
        return std::unexpected(a.error());
    vendor.sent = 0;
    const auto start = std::chrono::steady_clock::now();
    auto b = orvo::install_package(vendor.url("/b.tar.zst"), "1.1.0", {}, settings);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!b) return std::unexpected(b.error());
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: delta_bench FROM.tar.zst TO.tar.zst DELTA WORK_DIR ROUNDS\n";
        return 2;
    }
    const fs::path work = argv[4];
    const int rounds = std::stoi(argv[5]);
    Vendor vendor;
    const std::string a = contents(argv[1]), b = contents(argv[2]), delta = contents(argv[3]);
    vendor.files = {{"/a.tar.zst", a},
                    {"/a.tar.zst.sha256", digest_line(a)},
                    {"/b.tar.zst", b},
                    {"/b.tar.zst.sha256", digest_line(b)},
                    {"/b.tar.zst.from-1.0.0.delta", delta},
                    {"/b.tar.zst.from-1.0.0.delta.sha256", digest_line(delta)}};
    vendor.start();
    double best[2] = {1e9, 1e9};
    std::uint64_t bytes[2] = {0, 0};
    // Interleaved, so a machine that slows down or speeds up weighs on both alike.
    for (int round = 0; round < rounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            vendor.with_delta = way == 0;
            const fs::path data = work / (way == 0 ? "by-delta" : "whole");
            auto took = timed_install(vendor, data);
            if (!took) {
                std::cerr << took.error() << "\n";
                return 1;
            }
            best[way] = std::min(best[way], *took);
            bytes[way] = vendor.sent;
        }
    }
    std::cout << "delta_s=" << best[0] << " whole_s=" << best[1] << " delta_bytes=" << bytes[0]
              << " whole_bytes=" << bytes[1] << "\n";
    return 0;
}
