// Installs one package the way the program does, for bench/install.sh to time and measure.
// Usage: install_bench <package url> <version>; the data folder comes from NESTARI_ORVO_DIR.
// Prints "rss_kib=<before> peak_kib=<after>" on standard output: the resident memory just
// before the installation starts, and the process's peak once it has ended (Linux only).

#include <fstream>
#include <iostream>
#include <string>

#include "launcher/package/install.hpp"

namespace {

// A "Vm…:" line of /proc/self/status, in KiB; 0 where there is none.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: install_bench <package url> <version>\n";
        return 2;
    }
    const long before = status_kib("VmRSS");
    std::size_t reports = 0;
    auto result = orvo::install_package(argv[1], argv[2], [&](float) { ++reports; });
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    std::cerr << "  Installed " << *result << " (" << reports << " progress reports)\n";
    std::cout << "rss_kib=" << before << " peak_kib=" << status_kib("VmHWM") << "\n";
    return 0;
}
