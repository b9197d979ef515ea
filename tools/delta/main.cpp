// skyloom-delta: the vendor's tool for delta updates.
//
//   skyloom-delta make --from OLD.tar.zst --to NEW.tar.zst --from-version A --to-version B
//                      -o FILE
//
// writes the delta that turns version A's installed tree into version B's (its format is
// described in launcher/package/delta_manifest.hpp), and prints its size and its share of
// NEW.tar.zst. Both trees are held in memory while it runs.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "launcher/data/version_store.hpp"
#include "tools/delta/delta_make.hpp"
#include "tools/delta/package_tree.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: skyloom-delta make --from OLD.tar.zst --to NEW.tar.zst --from-version A "
    "--to-version B -o FILE\n";

using Result = std::expected<void, std::string>;
using Failure = std::unexpected<std::string>;

// Written beside the target and renamed over it, so a failed run leaves no half delta.
Result write_file(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return Failure("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return Failure("cannot write " + path + ": " + std::strerror(errno));
    return {};
}

Result make(const std::map<std::string, std::string>& options) {
    for (const auto& name : {"--from-version", "--to-version"}) {
        if (auto valid = orvo::check_version_name(options.at(name)); !valid)
            return Failure(valid.error());
    }
    auto from = delta_tool::read_package_tree(options.at("--from"));
    if (!from) return Failure(from.error());
    auto to = delta_tool::read_package_tree(options.at("--to"));
    if (!to) return Failure(to.error());
    auto made = delta_tool::make_delta(*from, *to, options.at("--from-version"),
                                       options.at("--to-version"));
    if (!made) return Failure(made.error());
    if (auto written = write_file(options.at("-o"), made->bytes); !written) return written;
    const double share = to->package_bytes ? 100.0 * static_cast<double>(made->bytes.size()) /
                                                 static_cast<double>(to->package_bytes)
                                           : 0.0;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f", share);
    std::cout << options.at("-o") << ": " << made->bytes.size() << " bytes, " << percent
              << " % of the full package (" << to->package_bytes << " bytes); " << made->patched
              << " patched, " << made->whole << " whole, " << made->same << " unchanged\n";
    return {};
}

Result run(std::span<char*> args) {
    const std::vector<std::string> a(args.begin(), args.end());
    std::map<std::string, std::string> options;
    const std::vector<std::string> names{"--from", "--to", "--from-version", "--to-version", "-o"};
    if (a.empty() || a[0] != "make" || a.size() != 1 + 2 * names.size())
        return Failure(std::string(USAGE));
    for (std::size_t i = 1; i + 1 < a.size(); i += 2) {
        if (std::ranges::find(names, a[i]) == names.end() ||
            !options.emplace(a[i], a[i + 1]).second)
            return Failure(std::string(USAGE));
    }
    return make(options);
}

}  // namespace

int main(int argc, char** argv) {
    const auto done = run(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (done) return 0;
    std::cerr << "skyloom-delta: " << done.error() << (done.error().ends_with("\n") ? "" : "\n");
    return done.error().starts_with("Usage:") ? 2 : 1;
}
