#include "desktop/app/data_folder.hpp"

#include <filesystem>
#include <system_error>

#include "desktop/app/display_path.hpp"
#include "desktop/app/error_phase.hpp"
#include "desktop/texts/texts.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/disk/private_dirs.hpp"

namespace skyloom {

bool data_folder_usable(App& app) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The folder a link at its name leads to is the one that is used.
    fs::path folder = fs::canonical(orvo::data_dir(), ec);
    if (ec) return true;
    auto ours = orvo::make_folder_ours(folder);
    if (ours) return true;
    const Texts& text = texts(app.lang);
    app.phase = error_phase(
        fill(fill(text.err_data_folder, "{path}", display_path(folder)), "{e}", ours.error()));
    return false;
}

}  // namespace skyloom
