// Walks the whole demo in the program's own window, on Qt's offscreen platform unless another
// is chosen, and saves a screenshot of each step. scripts/run.sh runs it when there is no
// display.
//
//   NESTARI_ORVO_DIR=<demo data folder> skyloom-demo-walkthrough --server URL [--screenshots DIR]

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/program/app_window.hpp"
#include "desktop/toolkit/qt/qt_settings.hpp"
#include "tools/demo/walkthrough.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: NESTARI_ORVO_DIR=<demo data folder> skyloom-demo-walkthrough --server URL "
    "[--screenshots DIR]";

std::optional<demo::WalkthroughOptions> parse(int argc, char** argv) {
    demo::WalkthroughOptions options;
    // Arguments are read as flag and value pairs; the bound guarantees that argv[i + 1] exists. A
    // repeated flag keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--server")
            options.server_url = argv[i + 1];
        else if (flag == "--screenshots")
            options.screenshot_dir = argv[i + 1];
        else
            return std::nullopt;
    }
    // argv[0] counts too, so complete pairs make argc odd: "--server URL" gives 3. An even count
    // means a last flag without its value, which the loop never looked at.
    if (argc % 2 == 0 || options.server_url.empty()) return std::nullopt;
    return options;
}

void report(const demo::WalkthroughStep& step) {
    std::printf("  \u2713 %-16s %s\n", step.name.c_str(), step.description.c_str());
    // Output to a pipe or file is usually held in a buffer, so the flush lets each step appear as
    // it arrives.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "%s\n", USAGE);
        return 2;
    }
    options->on_step = report;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    toolkit::qt::prepare_toolkit();
    QApplication application(argc, argv);
    skyloom::apply_application_settings(application);

    std::printf("Walking the demo against %s\n", options->server_url.c_str());
    std::fflush(stdout);
    auto steps = demo::run_walkthrough(*options);
    if (!steps) {
        std::fprintf(stderr, "Demo walk-through failed: %s\n", steps.error().c_str());
        return EXIT_FAILURE;
    }
    std::printf("The whole demo ran: %zu steps.\n", steps->size());
    if (options->screenshot_dir)
        std::printf("Screenshots of each step: %s\n", options->screenshot_dir->string().c_str());
    return EXIT_SUCCESS;
}
