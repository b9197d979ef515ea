/*
 * Shortens a text for display by counting the bytes that begin a UTF-8 character.
 */
#include "desktop/app/error_phase.hpp"

namespace skyloom {

namespace {

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string shown_text(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        // Reached only when character 401 begins: a text of exactly 400 returns whole.
        if (characters == MAX_SHOWN_CHARACTERS) return std::string(text.substr(0, i)) + "…";
        ++characters;
    }
    return std::string(text);
}

}  // namespace skyloom
