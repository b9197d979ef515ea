#pragma once

// What the program tells the user outside its window. Standard error everywhere; on Windows,
// where a GUI program's standard error reaches no one, a fatal failure also shows a message box
// with the same text, and a warning also goes to the log in the data folder (logs/skyloom.log).

#include <string_view>

namespace skyloom {

// A failure that ends the start: the caller still ends with status 1.
void notice_fatal(std::string_view text);

// Something the program goes on without.
void notice_warning(std::string_view text);

}  // namespace skyloom
