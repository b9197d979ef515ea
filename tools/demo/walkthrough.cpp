#include "tools/demo/walkthrough.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>

#include "desktop/app/app.hpp"
#include "desktop/program/app_window.hpp"
#include "launcher/data/config.hpp"
#include "tools/demo/server_address.hpp"
#include "tools/demo/walkthrough_screen.hpp"

namespace demo {
namespace {

using Outcome = std::expected<void, std::string>;

// What one step works with: the window, the server, and the pairing address once it is known.
struct Walk {
    QWidget& window;
    std::string server_url;
    std::string pairing_address;
};

struct Step {
    const char* name;
    const char* description;
    std::function<Outcome(Walk&)> act;
    ScreenExpectation expect;
};

// The user's browser: one POST, as a form's button sends it. The demo server answers a
// decision or a release with a redirect, which is success here.
Outcome post(const std::string& url) {
    auto address = parse_server_address(url);
    if (!address) return std::unexpected(address.error());
    auto result = make_client(*address)->Post(address->prefix.empty() ? "/" : address->prefix);
    if (!result || result->status >= 400)
        return std::unexpected("POST " + url + " failed: " + describe_failure(result));
    return {};
}

std::function<Outcome(Walk&)> click(const char* label) {
    return [label](Walk& walk) { return click_button(walk.window, label); };
}

// Copies the address from the pairing screen as the user would, and approves the device on
// the pairing page. The browser is never opened: the page's Approve button is a plain POST.
Outcome copy_and_approve(Walk& walk) {
    QGuiApplication::clipboard()->clear();
    if (auto clicked = click_button(walk.window, "Copy"); !clicked) return clicked;
    walk.pairing_address = QGuiApplication::clipboard()->text().toStdString();
    if (!walk.pairing_address.starts_with(walk.server_url + "/pair/"))
        return std::unexpected("the copied pairing address \"" + walk.pairing_address +
                               "\" is not a pairing page of " + walk.server_url);
    if (!field_shows(walk.window, walk.pairing_address))
        return std::unexpected("the copied address \"" + walk.pairing_address +
                               "\" is not the one the window shows");
    return post(walk.pairing_address + "/approve");
}

Outcome release_and_check(Walk& walk) {
    if (auto released = post(walk.server_url + "/admin/release"); !released) return released;
    return click_button(walk.window, "Check Updates");
}

std::vector<Step> demo_steps() {
    auto nothing = [](Walk&) -> Outcome { return {}; };
    return {
        {"checking",
         "the window opens and asks the demo server for the agent",
         nothing,
         {{"\u27F3 Checking for updates..."}}},
        {"offered",
         "the server offers orvo-cli 1.0.0",
         nothing,
         {{"Welcome to Skyloom", "Version 1.0.0 is ready to download.",
           "\u2B07 Download & Install"}}},
        {"installed",
         "Download & Install: downloaded, verified and unpacked",
         click("\u2B07 Download & Install"),
         {{"Ready to pair", "Pair this device", "desktop v1.0.99 \u00B7 orvo-cli v1.0.0"}}},
        {"pairing",
         "Pair this device: the agent announces its pairing page",
         click("Pair this device"),
         {{"Confirm in your browser", "Open pairing page", "Copy", "Waiting for confirmation..."}}},
        {"paired",
         "Copy, then Approve on the pairing page: the device is paired",
         copy_and_approve,
         {{"Stopped", "v1.0.0", "\u25B6 Start", "Check Updates"}}},
        {"connected",
         "Start: the agent runs and reaches the server",
         click("\u25B6 Start"),
         {{"Running \u00B7 Connected", "v1.0.0", "\u25A0 Stop"}}},
        {"update-offered",
         "the server releases 1.1.0; Check Updates",
         release_and_check,
         {{"Update available", "Version 1.1.0", "Download Update", "Running \u00B7 Connected"}}},
        {"update-installed",
         "Download Update: 1.1.0 installed while 1.0.0 runs",
         click("Download Update"),
         {{"Restart to v1.1.0", "Update installed \u2014 running v1.0.0, restart to apply v1.1.0."},
          {"Update available"}}},
        {"restarted",
         "Restart to v1.1.0: the new agent runs and reaches the server",
         click("Restart to v1.1.0"),
         {{"Running \u00B7 Connected", "v1.1.0", "desktop v1.0.99 \u00B7 orvo-cli v1.1.0"},
          {"Restart to v1.1.0", "v1.0.0"}}},
    };
}

std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// The walk-through installs and pairs for real, so it must only ever run in a data folder
// made for it, never in the one beside the program.
Outcome check_data_folder(const std::string& server_url) {
    const char* folder = std::getenv("NESTARI_ORVO_DIR");
    if (!folder || !*folder)
        return std::unexpected("NESTARI_ORVO_DIR must name a demo data folder");
    if (!orvo::has_server_url() || orvo::load_server_url() != server_url)
        return std::unexpected("orvo.json in " + std::string(folder) + " must hold server_url " +
                               server_url);
    return {};
}

std::string file_name(std::size_t index, const char* name) {
    std::string number = std::to_string(index + 1);
    if (number.size() < 2) number.insert(0, "0");
    return number + "-" + name + ".png";
}

// Runs the steps against a shown window; the caller owns the window and App.
std::expected<std::vector<WalkthroughStep>, std::string> walk_steps(
    QWidget& window, const WalkthroughOptions& options, const std::string& server_url) {
    Walk walk{.window = window, .server_url = server_url, .pairing_address = {}};
    std::vector<WalkthroughStep> done;
    const auto steps = demo_steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        auto fail = [&](const std::string& why) {
            return std::unexpected("step \"" + std::string(step.name) + "\" (" + step.description +
                                   "): " + why);
        };
        if (auto acted = step.act(walk); !acted) return fail(acted.error());
        if (auto seen = wait_for_screen(window, step.expect, options.step_timeout); !seen)
            return fail(seen.error());
        WalkthroughStep record{.name = step.name, .description = step.description};
        if (options.screenshot_dir) {
            record.screenshot = *options.screenshot_dir / file_name(i, step.name);
            if (auto saved = save_screenshot(window, *record.screenshot); !saved)
                return fail(saved.error());
        }
        if (options.on_step) options.on_step(record);
        done.push_back(std::move(record));
    }
    return done;
}

}  // namespace

std::expected<std::vector<WalkthroughStep>, std::string> run_walkthrough(
    const WalkthroughOptions& options) {
    const std::string server_url = without_trailing_slashes(options.server_url);
    if (auto ready = check_data_folder(server_url); !ready) return std::unexpected(ready.error());
    auto icon = skyloom::load_builtin_icon();
    if (!icon) return std::unexpected(icon.error());
    if (options.screenshot_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*options.screenshot_dir, ec);
        if (ec)
            return std::unexpected("cannot create " + options.screenshot_dir->string() + ": " +
                                   ec.message());
    }
    // The expected texts are the English ones, whatever the machine's language.
    skyloom::App app = skyloom::create_app([] { return std::vector<std::string>{"en-US"}; });
    // Declared after App, so the window goes first and App, when dropped, stops the agent.
    toolkit::qt::Window<skyloom::Message> window(skyloom::app_program(app));
    toolkit::qt::apply_window_settings(window.widget(), skyloom::main_window_settings(*icon));
    window.widget().show();
    return walk_steps(window.widget(), options, server_url);
}

}  // namespace demo
