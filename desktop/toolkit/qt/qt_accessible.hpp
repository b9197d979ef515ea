#pragma once

// What screen readers are told beyond Qt's defaults.

class QComboBox;

namespace toolkit::qt {

// On Linux Qt announces a combo box by its current value and leaves its name to a label
// relation; a picker marked here is announced by its accessible name when it has one (with the
// value still read as the value), as it is on the other systems.
void mark_as_picker(QComboBox& box);

}  // namespace toolkit::qt
