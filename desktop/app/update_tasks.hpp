#pragma once

// The bodies of the launcher tasks. Each runs on its own thread and ends with exactly one
// final report, whatever happens inside the launcher call.

#include <optional>
#include <string>

#include "desktop/app/app.hpp"

namespace skyloom {

// Sends UpdateInfo or CheckFailed, stamped with `check`; asks for `check.installed_version`.
void run_update_check(const TaskEventSender& sender, const CheckStamp& check);

// Sends BackgroundCheck, with the answer or, after any failure, without one; stamped likewise.
void run_background_check(const TaskEventSender& sender, const CheckStamp& check);

// Sends any number of DownloadProgress, then Installed or Failed, marked as its final report.
void run_install(const TaskEventSender& sender, const std::string& url, const std::string& version);

}  // namespace skyloom
