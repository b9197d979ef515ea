/*
 * Lists pointers to the string_view members of Texts so that tests can walk the wordings without
 * naming them: texts(lang).*f reads field f from the table of either language. The list is kept by
 * hand, and a compile-time size check ties its length to Texts.
 */
#pragma once

#include <array>
#include <string_view>

#include "desktop/texts/texts.hpp"

namespace skyloom {

using Field = std::string_view Texts::*;

// Every field, so a field added to Texts without a wording in both tables fails here.
constexpr std::array<Field, 52> ALL_FIELDS{
    &Texts::title,
    &Texts::app_name,
    &Texts::setup_prompt,
    &Texts::server_url_label,
    &Texts::edit,
    &Texts::connect,
    &Texts::checking,
    &Texts::downloading,
    &Texts::version_line,
    &Texts::ready_to_pair,
    &Texts::pair_prompt,
    &Texts::pair_button,
    &Texts::pair_connecting,
    &Texts::confirm_in_browser,
    &Texts::pair_instructions,
    &Texts::open_pairing_page,
    &Texts::no_browser,
    &Texts::copy,
    &Texts::waiting_confirmation,
    &Texts::retry,
    &Texts::running,
    &Texts::stopped,
    &Texts::connected,
    &Texts::connecting,
    &Texts::stop,
    &Texts::start,
    &Texts::check_updates,
    &Texts::update_required,
    &Texts::update_available,
    &Texts::download_update,
    &Texts::welcome,
    &Texts::no_client,
    &Texts::version_ready,
    &Texts::download_install,
    &Texts::err_no_agent,
    &Texts::err_agent_not_found,
    &Texts::err_pair_failed,
    &Texts::err_exe_not_found,
    &Texts::err_launch_failed,
    &Texts::err_data_folder,
    &Texts::error_title,
    &Texts::restart_to,
    &Texts::restart_notice,
    &Texts::continue_offline,
    &Texts::agent_ended,
    &Texts::exit_status,
    &Texts::exit_signal,
    &Texts::restarting_in,
    &Texts::gave_up,
    &Texts::rolled_back,
    &Texts::language,
    &Texts::pairing_address,
};
// With a 16-byte string_view, 52 entries need sizeof(Texts) to be 832; one more member makes it
// 848 and compilation stops. Raise the count and add the entry together: a count of 53 with 52
// initializers would pass here with a null member pointer last.
static_assert(sizeof(Texts) == ALL_FIELDS.size() * sizeof(std::string_view));

}  // namespace skyloom
