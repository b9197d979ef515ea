// Prints orvo::data_dir() as UTF-8 and nothing else: lets a test see where the data folder is
// for a program started from a folder of the test's choosing.

#include <cstdio>

#include "launcher/data/paths.hpp"
#include "launcher/support/platform.hpp"

int main() {
    const std::string text = orvo::platform::to_utf8_lossy(orvo::data_dir());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
