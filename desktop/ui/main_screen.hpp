#pragma once

// The body while the phase is Ready: a welcome without an installed agent, otherwise the
// agent's status with its controls and banners.

#include "desktop/app/app.hpp"
#include "desktop/ui/view.hpp"

namespace skyloom {

Element main_screen(const App& app);

}  // namespace skyloom
