#pragma once

namespace demo {

// The long-running role: a heartbeat every second until SIGTERM or SIGINT. Answers the exit code.
int run_foreground();

// Prints {"connected":...} from the running agent's last heartbeat. Answers the exit code.
int run_status();

}  // namespace demo
