#pragma once

// A desktop session that ends, `kill` or Ctrl-C in a terminal ask the program to end with a
// signal (SIGTERM, SIGHUP, SIGINT). Left to the default, the process would die on the spot and the
// agent would run on without its launcher; instead the signal ends the event loop as closing the
// window does, so the agent is stopped and the data folder's lock released.

class QObject;

namespace skyloom {

// Installs the handlers; the loop ends the next time it runs. Nothing to do on Windows, where
// the session's end reaches the window as a close.
void quit_on_termination_signals(QObject& context);

}  // namespace skyloom
