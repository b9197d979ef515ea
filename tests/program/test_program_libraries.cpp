// The program starts with only what its window needs: the download, archive and signature
// libraries (and the dozens they bring) wait in the network module, loaded on first use. One
// call from the window's side into the installation's code would link them all back in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The shared libraries the program names in its dynamic section.
std::vector<std::string> needed_libraries(const std::string& program) {
    const std::string command = "readelf -d --wide '" + program + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
    if (!out) return {};
    std::vector<std::string> names;
    char line[4096];
    for (int lines = 0; lines < 10000 && std::fgets(line, sizeof line, out.get()); ++lines) {
        const std::string text(line);
        if (text.find("(NEEDED)") == std::string::npos) continue;
        const auto open = text.find('[');
        const auto close = text.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            names.push_back(text.substr(open + 1, close - open - 1));
    }
    return names;
}

TEST(ProgramLibraries, OnlyWhatTheWindowNeedsIsLinkedIntoTheProgram) {
    const auto names = needed_libraries(SKYLOOM_PATH);
    ASSERT_NE(std::find(names.begin(), names.end(), "libQt6Widgets.so.6"), names.end())
        << "the program's dynamic section could not be read";
    for (const char* kept_out : {"libcurl", "libarchive", "libcrypto", "libssl", "libzstd"}) {
        for (const auto& name : names)
            EXPECT_NE(name.rfind(kept_out, 0), 0u) << name << " is linked into the program";
    }
}

}  // namespace
