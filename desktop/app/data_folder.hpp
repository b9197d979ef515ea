#pragma once

// Nothing runs from a data folder that another user may change: whoever can write it can take
// its locks, or put their own program where the agent is looked for. Every step that would use
// the folder (saving the address, a check, an installation, pairing, Start) asks first.

#include "desktop/app/app.hpp"

namespace skyloom {

// False, with the error screen saying why, when the data folder is not the user's own or others
// may write it and that cannot be changed (see orvo::make_folder_ours). A folder that does not
// exist yet is made owner-only when it is needed, so it is no reason to refuse.
bool data_folder_usable(App& app);

}  // namespace skyloom
