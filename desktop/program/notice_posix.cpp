#include <cstdio>

#include "desktop/program/notice.hpp"

namespace skyloom {

void notice_fatal(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

void notice_warning(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace skyloom
