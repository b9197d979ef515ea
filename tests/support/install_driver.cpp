// Installs one package the way the program does, for tests/kill_loop.sh to kill at random
// moments. Usage: install_driver <package url> <version> [--no-exchange]; the data folder comes
// from NESTARI_ORVO_DIR. With --no-exchange the folders cannot be swapped in one step, as on
// Windows or a file system without the call, so the two-rename replacement runs. Exit status 0
// when installed, 1 with the failure text on standard error.

#include <cerrno>
#include <iostream>
#include <optional>
#include <string_view>

#include "launcher/package/install.hpp"
#include "tests/support/file_faults.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "--no-exchange")) {
        std::cerr << "usage: install_driver <package url> <version> [--no-exchange]\n";
        return 2;
    }
    std::optional<testsupport::ScopedFileFault> no_exchange;
    if (argc == 4)
        no_exchange.emplace(testsupport::FileFault{testsupport::FileCall::Exchange, "", EINVAL});
    orvo::recover_interrupted_install();
    orvo::InstallSettings settings;
    settings.log = nullptr;
    auto result = orvo::install_package(argv[1], argv[2], nullptr, settings);
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    return 0;
}
