// Builds one version's tree twice for bench/delta.sh to time: from the installed tree of the
// version before and the delta, as a delta install would, and by unpacking the whole package,
// as the install does today. Usage: delta_bench FROM.tar.zst TO.tar.zst DELTA WORK_DIR ROUNDS.
// Prints "apply_s=<best> unpack_s=<best> rss_before_kib=<rss> apply_peak_rss_kib=<peak>": the
// resident memory before the delta rounds, which run first, and the process's peak after them.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/package/delta_apply.hpp"
#include "launcher/package/tar_extract.hpp"
#include "launcher/package/zstd_stream.hpp"

namespace fs = std::filesystem;

namespace {

long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// The package read in blocks, as the install reads its kept file.
std::expected<void, std::string> unpack(const fs::path& package, const fs::path& into) {
    std::FILE* file = std::fopen(package.c_str(), "rb");
    if (!file) return std::unexpected("cannot open " + package.string());
    std::vector<std::byte> block(1 << 20);
    auto stream =
        orvo::ZstdStream::create([&]() -> std::expected<std::span<const std::byte>, std::string> {
            const std::size_t n = std::fread(block.data(), 1, block.size(), file);
            return std::span<const std::byte>(block).first(n);
        });
    auto done = stream ? orvo::extract_tar([&] { return stream->read(); }, into)
                       : std::expected<void, std::string>(std::unexpected(stream.error()));
    std::fclose(file);
    return done;
}

// The best of `rounds` runs of `build` into a fresh folder.
std::expected<double, std::string> best_of(
    int rounds, const fs::path& into,
    const std::function<std::expected<void, std::string>()>& build) {
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(into);
        fs::create_directory(into);
        const auto start = std::chrono::steady_clock::now();
        if (auto built = build(); !built) return std::unexpected(built.error());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: delta_bench FROM.tar.zst TO.tar.zst DELTA WORK_DIR ROUNDS\n";
        return 2;
    }
    const fs::path from_package = argv[1], to_package = argv[2], delta = argv[3], work = argv[4];
    const int rounds = std::stoi(argv[5]);
    const fs::path installed = work / "1.0.0", by_delta = work / "by-delta", whole = work / "whole";
    fs::create_directories(installed);
    if (auto unpacked = unpack(from_package, installed); !unpacked) {
        std::cerr << unpacked.error() << "\n";
        return 1;
    }
    const orvo::DeltaVersions versions{.from = "1.0.0", .to = "1.1.0"};
    const long before = status_kib("VmRSS");
    auto applied = best_of(rounds, by_delta, [&]() -> std::expected<void, std::string> {
        auto done = orvo::apply_delta_file(delta, installed, by_delta, versions);
        if (!done) return std::unexpected(done.error());
        return {};
    });
    const long peak = status_kib("VmHWM");
    auto unpacked = best_of(rounds, whole, [&] { return unpack(to_package, whole); });
    if (!applied || !unpacked) {
        std::cerr << (applied ? unpacked.error() : applied.error()) << "\n";
        return 1;
    }
    std::cout << "apply_s=" << *applied << " unpack_s=" << *unpacked << " rss_before_kib=" << before
              << " apply_peak_rss_kib=" << peak << "\n";
    return 0;
}
