#pragma once

// What a fatal notice shows besides standard error, answered as a user would answer it: on
// Windows a message box, read and dismissed by a watcher of its own (within a bound, so a box
// that never comes cannot hang the test); elsewhere nothing is shown.

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

// True where a fatal notice also shows a message box.
bool fatal_notice_shows_a_box();

class FatalBoxWatcher {
  public:
    FatalBoxWatcher();
    ~FatalBoxWatcher();
    FatalBoxWatcher(const FatalBoxWatcher&) = delete;
    FatalBoxWatcher& operator=(const FatalBoxWatcher&) = delete;

    // The text of the box this process showed and the watcher dismissed, if one came.
    std::optional<std::string> text();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testsupport
