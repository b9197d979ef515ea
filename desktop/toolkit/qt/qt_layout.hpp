#pragma once

// How the tree's sizes (fill, shrink, fixed) and alignments become Qt size policies, fixed
// sizes, stretch factors and layout alignment flags.

#include <Qt>
#include <span>

#include "desktop/toolkit/qt/qt_wire.hpp"

class QWidget;
class QBoxLayout;

namespace toolkit::qt {

// Whether an element takes all the space its parent offers, per direction.
struct Fills {
    bool width = false;
    bool height = false;
    bool operator==(const Fills&) const = default;
};

// An element's own fill, given the fills of its children (empty for leaves). A row, a column
// and a container without a fixed size fill in a direction as soon as one child does.
Fills fills_of(const WireElement& node, std::span<const Fills> children);

// The size in one direction an element asks for, before child fills are taken into account.
Length width_of(const WireElement& node);
Length height_of(const WireElement& node);

// Sets policy, minimum and maximum of `widget` in one direction; `fills` wins over `length`.
void apply_length(QWidget& widget, Qt::Orientation orientation, Length length, bool fills);

Qt::Alignment horizontal_flag(Align align);
Qt::Alignment vertical_flag(Align align);

// Where a child sits in a column (vertical) or row (horizontal): a filling child takes the
// cross direction whole, any other is aligned; along the main direction only filling children
// stretch.
struct Placement {
    Qt::Alignment alignment;
    int stretch = 0;
    bool operator==(const Placement&) const = default;
};

Placement place_in_box(Qt::Orientation main, Fills child, Align cross_align);

// A container's single child: aligned in each direction it does not fill.
Qt::Alignment place_in_container(Fills child, Align align_x, Align align_y);

int to_px(float logical);

// Puts `widget` into `layout` at `index` (-1: at the end). Qt's own item asks a child for its
// height at the layout's whole width, yet gives it at most its maximum width: a text wrapping
// inside a narrower fixed-width box got the height of too few lines and was cut. This item asks
// at the width the child is really given.
void insert_widget(QBoxLayout& layout, int index, QWidget* widget);

// Shows a new child of a parent on screen. A child of a hidden parent is left to appear with it:
// showing it at once lays out its whole subtree, again at every level of a tree built from the
// leaves up, before the window has even been shown.
void show_with_parent(QWidget& widget);

}  // namespace toolkit::qt
