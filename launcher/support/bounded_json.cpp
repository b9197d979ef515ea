#include "launcher/support/bounded_json.hpp"

#include <exception>

namespace orvo {

using nlohmann::json;

std::expected<json, std::string> parse_bounded_json(std::string_view text) {
    bool too_deep = false;
    // Past the limit nothing is kept, so the reader's own iterative pass finishes in bounded
    // memory and the deep value never becomes a tree.
    const json::parser_callback_t guard = [&too_deep](int depth, json::parse_event_t, json&) {
        if (depth > MAX_JSON_DEPTH) too_deep = true;
        return !too_deep;
    };
    try {
        json value = json::parse(text, guard);
        if (too_deep)
            return std::unexpected("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                   " levels");
        return value;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace orvo
