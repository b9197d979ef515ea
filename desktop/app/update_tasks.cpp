#include "desktop/app/update_tasks.hpp"

#include "desktop/net_module/current_failure.hpp"
#include "desktop/net_module/net_module.hpp"

namespace skyloom {

// The launcher reports its own failures as values; an exception here is a fault that must
// still end in a report, or the window would wait in Checking or Downloading for ever.

void run_update_check(const TaskEventSender& sender, const CheckStamp& check) {
    TaskEvent report;
    try {
        const auto net = net_module();
        auto result = net ? (*net)->check_update(check.installed_version)
                          : std::unexpected("Update check failed: " + net.error());
        if (result) {
            report = TaskEvent::UpdateInfo{
                .action = result->action, .version = result->version, .url = result->url};
        } else {
            report = TaskEvent::CheckFailed{result.error()};
        }
    } catch (...) {
        report = TaskEvent::CheckFailed{current_failure("Update check failed: ")};
    }
    report.update_check = check;
    sender.send(std::move(report));
}

void run_background_check(const TaskEventSender& sender, const CheckStamp& check) {
    TaskEvent::BackgroundCheck found;
    try {
        const auto net = net_module();
        auto result =
            net ? (*net)->check_update(check.installed_version) : std::unexpected(net.error());
        if (result) {
            found.answer = TaskEvent::UpdateInfo{
                .action = result->action, .version = result->version, .url = result->url};
        }
    } catch (...) {
        // A failed check the user did not ask for shows nothing; the next interval tries again.
    }
    TaskEvent report = std::move(found);
    report.update_check = check;
    sender.send(std::move(report));
}

void run_install(const TaskEventSender& sender, const std::string& url,
                 const std::string& version) {
    TaskEvent report;
    try {
        auto on_progress = [&sender](float fraction) {
            sender.send(TaskEvent::DownloadProgress{fraction});
        };
        const auto net = net_module();
        auto result = net ? (*net)->install_package(url, version, on_progress)
                          : std::unexpected("Install failed: " + net.error());
        if (result) {
            report = TaskEvent::Installed{*result};
        } else {
            report = TaskEvent::Failed{result.error()};
        }
    } catch (...) {
        report = TaskEvent::Failed{current_failure("Install failed: ")};
    }
    report.ends_install = true;
    sender.send(std::move(report));
}

}  // namespace skyloom
