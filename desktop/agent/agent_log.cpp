#include "desktop/agent/agent_log.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "launcher/data/paths.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/platform.hpp"
#include "launcher/support/text.hpp"

namespace skyloom {

namespace fs = std::filesystem;

namespace {

// 2027-01-01T01:02:03.456Z
std::string utc_stamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<milliseconds>(now - day)};
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
        static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
    return text;
}

fs::path older_file(const fs::path& path, int number) {
    fs::path older = path;
    older += "." + std::to_string(number);
    return older;
}

}  // namespace

fs::path agent_log_path() {
    return orvo::data_dir() / "logs" / "orvo-cli.log";
}

AgentLog::AgentLog(fs::path path, std::uintmax_t rotate_at)
    : path_(std::move(path)), rotate_at_(rotate_at) {}

std::uint64_t AgentLog::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void AgentLog::write_line(std::string_view stream, std::string_view line) {
    try {
        std::lock_guard lock(mutex_);
        const std::string stamp = utc_stamp(std::chrono::system_clock::now());
        if (unreported_ > 0 && write(stamp + " skyloom: " + std::to_string(unreported_) +
                                     " lines of the agent could not be written\n"))
            unreported_ = 0;
        const std::string entry =
            stamp + " " + std::string(stream) + ": " + orvo::replace_invalid_utf8(line) + "\n";
        if (unreported_ > 0 || !write(entry)) {
            ++dropped_;
            ++unreported_;
        }
    } catch (...) {
        // Out of memory for one line: it is lost, the agent goes on.
    }
}

bool AgentLog::open() {
    std::error_code ec;
    orvo::create_private_directories(path_.parent_path(), ec);
    if (ec) return false;
    auto opened = LogFile::open(orvo::platform::long_path(path_));
    if (!opened) return false;
    size_ = opened->size_at_open();
    file_ = std::move(*opened);
    return true;
}

// The names move up by one; only our own names in our own folder are touched, and a rename
// moves a link itself, never what it points to.
void AgentLog::rotate() {
    file_.reset();
    // Windows renames onto no existing name: the oldest goes first.
    (void)orvo::remove_entry(older_file(path_, LOG_OLDER_FILES));
    for (int number = LOG_OLDER_FILES; number > 1; --number)
        (void)orvo::rename_entry(older_file(path_, number - 1), older_file(path_, number));
    (void)orvo::rename_entry(path_, older_file(path_, 1));
}

bool AgentLog::write(std::string_view bytes) {
    if (!file_ && !open()) return false;
    if (size_ > 0 && size_ + bytes.size() > rotate_at_) {
        rotate();
        if (!open()) return false;
    }
    if (!file_->append(bytes)) {
        // What part of it did reach the file is unknown: the next line starts from a fresh look.
        file_.reset();
        return false;
    }
    size_ += bytes.size();
    return true;
}

}  // namespace skyloom
