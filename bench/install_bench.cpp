// Installs one package the way the program does, for bench/install.sh to time and measure.
// Usage: install_bench <package url> <version>; the data folder comes from NESTARI_ORVO_DIR.

#include <iostream>

#include "launcher/install.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: install_bench <package url> <version>\n";
        return 2;
    }
    std::size_t reports = 0;
    auto result = orvo::install_package(argv[1], argv[2], [&](float) { ++reports; });
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    std::cerr << "  Installed " << *result << " (" << reports << " progress reports)\n";
    return 0;
}
