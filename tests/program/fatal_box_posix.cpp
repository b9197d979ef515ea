#include "tests/program/fatal_box.hpp"

namespace testsupport {

bool fatal_notice_shows_a_box() {
    return false;
}

struct FatalBoxWatcher::State {};

FatalBoxWatcher::FatalBoxWatcher() = default;
FatalBoxWatcher::~FatalBoxWatcher() = default;

std::optional<std::string> FatalBoxWatcher::text() {
    return std::nullopt;
}

}  // namespace testsupport
