/*
 * Turns the sizes and alignments that tree elements ask for into Qt layout settings. The length a
 * node asks for and the fills of its children give one fill flag per direction, and that flag
 * decides the size policy, the size limits, the alignment and the stretch. A parent's flags depend
 * on its children's, so callers must work from the leaves up. The functions keep no state between
 * calls.
 */
#include "desktop/toolkit/qt/qt_layout.hpp"

#include <QBoxLayout>
#include <QWidget>
#include <QWidgetItem>
#include <algorithm>
#include <cmath>

namespace toolkit::qt {
namespace {

bool any_width(std::span<const Fills> children) {
    return std::ranges::any_of(children, [](const Fills& f) { return f.width; });
}

bool any_height(std::span<const Fills> children) {
    return std::ranges::any_of(children, [](const Fills& f) { return f.height; });
}

class GivenWidthItem final : public QWidgetItem {
  public:
    using QWidgetItem::QWidgetItem;

    int heightForWidth(int width) const override {
        // Offered 600 with a maximum width of 200, the widget is asked for its height at 200.
        return QWidgetItem::heightForWidth(std::min(width, widget()->maximumWidth()));
    }
};

bool is_fill(Length length) {
    return length.kind == Length::Kind::Fill;
}
bool is_shrink(Length length) {
    return length.kind == Length::Kind::Shrink;
}

}  // namespace

Length width_of(const WireElement& node) {
    if (const auto* c = node.get_if<Container<Wire>>()) return c->width;
    if (const auto* t = node.get_if<Text>()) return t->width;
    if (const auto* f = node.get_if<TextField<Wire>>()) return f->width;
    if (const auto* p = node.get_if<ProgressBar>()) return p->width;
    if (const auto* s = node.get_if<Space>()) return s->width;
    if (node.get_if<Rule>()) return Length::fill();
    // Rows and columns end up here as well; whether they fill is decided by their children in
    // fills_of.
    return Length::shrink();
}

Length height_of(const WireElement& node) {
    if (const auto* c = node.get_if<Container<Wire>>()) return c->height;
    if (const auto* p = node.get_if<ProgressBar>()) return Length::fixed(p->height);
    if (const auto* s = node.get_if<Space>()) return s->height;
    if (node.get_if<Rule>()) return Length::fixed(1);
    return Length::shrink();
}

Fills fills_of(const WireElement& node, std::span<const Fills> children) {
    if (node.get_if<Column<Wire>>() || node.get_if<Row<Wire>>()) {
        return {any_width(children), any_height(children)};
    }
    Length width = width_of(node);
    Length height = height_of(node);
    if (node.get_if<Container<Wire>>()) {
        // A fixed size stops the fill of a child from spreading upwards: around a filling child, a
        // container of shrink width fills, while one fixed at 300 does not.
        return {is_fill(width) || (is_shrink(width) && any_width(children)),
                is_fill(height) || (is_shrink(height) && any_height(children))};
    }
    return {is_fill(width), is_fill(height)};
}

int to_px(float logical) {
    // NaN, infinities and negative lengths become 0. Below, the cap at Qt's largest widget size
    // keeps the rounded value within int, and halves round up, so 12.5 gives 13.
    if (!std::isfinite(logical) || logical <= 0) return 0;
    return static_cast<int>(std::lround(std::min(logical, float{QWIDGETSIZE_MAX})));
}

void apply_length(QWidget& widget, Qt::Orientation orientation, Length length, bool fills) {
    const bool horizontal = orientation == Qt::Horizontal;
    const bool fixed = !fills && length.kind == Length::Kind::Fixed;
    const QSizePolicy::Policy policy =
        fills ? QSizePolicy::Expanding : (fixed ? QSizePolicy::Fixed : QSizePolicy::Preferred);
    const int max = fixed ? to_px(length.px) : QWIDGETSIZE_MAX;

    QSizePolicy sp = widget.sizePolicy();
    if ((horizontal ? sp.horizontalPolicy() : sp.verticalPolicy()) != policy) {
        horizontal ? sp.setHorizontalPolicy(policy) : sp.setVerticalPolicy(policy);
        widget.setSizePolicy(sp);
    }
    // A fixed size pins minimum and maximum; leaving it releases both. Otherwise the minimum
    // is left alone: a leaf may have set one of its own (a default button's padding).
    const int current_max = horizontal ? widget.maximumWidth() : widget.maximumHeight();
    // The maximum alone shows whether the limits must change. Going from fixed 120 to fill finds
    // 120 where QWIDGETSIZE_MAX is wanted, so the minimum of 120 is released to 0 as well; going
    // from shrink to fill finds equal maximums and leaves the minimum untouched.
    if (current_max == max) return;
    const int min = fixed ? max : 0;
    if (horizontal) {
        widget.setMinimumWidth(min);
        widget.setMaximumWidth(max);
    } else {
        widget.setMinimumHeight(min);
        widget.setMaximumHeight(max);
    }
}

Qt::Alignment horizontal_flag(Align align) {
    switch (align) {
        case Align::Center:
            return Qt::AlignHCenter;
        case Align::End:
            return Qt::AlignRight;
        case Align::Start:
            break;
    }
    return Qt::AlignLeft;
}

Qt::Alignment vertical_flag(Align align) {
    switch (align) {
        case Align::Center:
            return Qt::AlignVCenter;
        case Align::End:
            return Qt::AlignBottom;
        case Align::Start:
            break;
    }
    return Qt::AlignTop;
}

Placement place_in_box(Qt::Orientation main, Fills child, Align cross_align) {
    if (main == Qt::Vertical) {
        // A filling child must have no alignment flag, because Qt keeps an aligned item at its
        // preferred size instead of giving it the whole cell. In a centred column, a child that
        // fills only the height gets AlignHCenter and stretch 1.
        return {child.width ? Qt::Alignment() : horizontal_flag(cross_align), child.height ? 1 : 0};
    }
    return {child.height ? Qt::Alignment() : vertical_flag(cross_align), child.width ? 1 : 0};
}

Qt::Alignment place_in_container(Fills child, Align align_x, Align align_y) {
    Qt::Alignment flags;
    if (!child.width) flags |= horizontal_flag(align_x);
    if (!child.height) flags |= vertical_flag(align_y);
    return flags;
}

void insert_widget(QBoxLayout& layout, int index, QWidget* widget) {
    // The layout takes ownership of the item, but insertItem does not reparent the widget as
    // insertWidget would. The widget must therefore already be a child of the layout's widget.
    layout.insertItem(index, new GivenWidthItem(widget));
}

void show_with_parent(QWidget& widget) {
    const QWidget* parent = widget.parentWidget();
    if (!parent || parent->isVisible()) widget.show();
}

}  // namespace toolkit::qt
