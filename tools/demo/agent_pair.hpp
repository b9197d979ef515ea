#pragma once

#include <string>

namespace demo {

// The pairing role: announces the pairing page, waits for the decision, stores the token.
// Answers the exit code: 0 once paired, 1 on any failure (already reported as an error line).
int run_pair(const std::string& server_url);

}  // namespace demo
