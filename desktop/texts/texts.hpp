#pragma once

#include <string>
#include <string_view>

#include "desktop/texts/lang.hpp"

namespace skyloom {

// Every user-visible text, in two constant instances (English, Chinese).
struct Texts {
    std::string_view title;
    std::string_view app_name;
    std::string_view setup_prompt;
    std::string_view server_url_label;
    std::string_view edit;
    std::string_view connect;
    std::string_view checking;
    std::string_view downloading;
    std::string_view version_line;
    std::string_view ready_to_pair;
    std::string_view pair_prompt;
    std::string_view pair_button;
    std::string_view pair_connecting;
    std::string_view confirm_in_browser;
    std::string_view pair_instructions;
    std::string_view open_pairing_page;
    std::string_view no_browser;
    std::string_view copy;
    std::string_view waiting_confirmation;
    std::string_view retry;
    std::string_view running;
    std::string_view stopped;
    std::string_view connected;
    std::string_view connecting;
    std::string_view stop;
    std::string_view start;
    std::string_view check_updates;
    std::string_view update_required;
    std::string_view update_available;
    std::string_view download_update;
    std::string_view welcome;
    std::string_view no_client;
    std::string_view version_ready;
    std::string_view download_install;
    std::string_view err_no_agent;
    std::string_view err_agent_not_found;
    std::string_view err_pair_failed;
    std::string_view err_exe_not_found;
    std::string_view err_launch_failed;
    std::string_view err_data_folder;
    std::string_view error_title;
    std::string_view restart_to;
    std::string_view restart_notice;
    std::string_view continue_offline;
    // Why the agent ended by itself, and what comes of it.
    std::string_view agent_ended;
    std::string_view exit_status;
    std::string_view exit_signal;
    std::string_view restarting_in;
    std::string_view gave_up;
    std::string_view rolled_back;
    // Read by screen readers only: the names of the language picker and the pairing address.
    std::string_view language;
    std::string_view pairing_address;
};

const Texts& texts(Lang lang);

// "English" / "中文": how each language names itself in the picker.
std::string_view display_name(Lang lang);

// Replaces every occurrence of `token` (braces included) by `value`; nothing else is interpreted.
std::string fill(std::string_view text, std::string_view token, std::string_view value);

}  // namespace skyloom
