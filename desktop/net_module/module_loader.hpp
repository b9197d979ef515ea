#pragma once

// Modules: shared libraries the program loads when it first needs them, so the libraries behind
// them stay off the path to the first frame. Each exports one C function that returns its table,
// and stays loaded for the rest of the process once found.

#include <expected>
#include <string>

namespace skyloom {

// Loads `file` (a name found through the program's library path, or a path) and finds `entry` in
// it. The failure names the file and the loader's reason, or says that the file is not `what`.
std::expected<void*, std::string> find_module_entry(const char* file, const char* entry,
                                                    const char* what);

template <class Table>
std::expected<const Table*, std::string> load_module(const char* file, const char* entry,
                                                     const char* what) {
    const auto symbol = find_module_entry(file, entry, what);
    if (!symbol) return std::unexpected(symbol.error());
    using Entry = const Table* (*)();
    if (const Table* table = reinterpret_cast<Entry>(*symbol)()) return table;
    return std::unexpected(std::string("cannot load ") + file + ": not " + what);
}

}  // namespace skyloom
