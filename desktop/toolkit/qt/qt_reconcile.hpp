#pragma once

// Reconciliation keyed by position: a node of the same kind at the same position updates its
// widget in place; a node of another kind gets a new subtree; children match by index.

#include <functional>
#include <vector>

#include "desktop/toolkit/qt/qt_layout.hpp"
#include "desktop/toolkit/qt/qt_wire.hpp"

class QWidget;

namespace toolkit::qt {

// One shown node: its widget (owned by the Qt parent), what it shows (for holders without
// their children, which live in `children`), and how it sits in its parent's layout.
struct Mounted {
    QWidget* widget = nullptr;
    WireElement shown = Space{};
    std::vector<Mounted> children;
    Fills fills;
    Placement placement;
    bool placed = false;
};

using Sink = std::function<void(UiEvent)>;

// Makes `slot` show `node`. When a new widget replaces the old one, returns the old widget so
// the caller can take it out of its layout and dispose of it; otherwise null.
QWidget* reconcile(Mounted& slot, const WireElement& node, const Path& path, QWidget* parent,
                   const Sink& sink);

// Hides a widget that left the tree and deletes it once control is back in the event loop: it
// may be the very widget whose signal is being handled.
void dispose(QWidget* widget);

}  // namespace toolkit::qt
