#include "tools/demo/agent_output.hpp"

#include <iostream>

namespace demo {

void emit(const nlohmann::json& line) {
    // Texts may come from the server; bad UTF-8 in them must not stop the line.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
              << std::flush;
}

void emit_error(std::string_view message) {
    emit({{"event", "error"}, {"message", std::string(message)}});
}

}  // namespace demo
