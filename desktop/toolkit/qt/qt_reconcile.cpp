/*
 * Brings a tree of mounted widgets in line with a new element tree, keeping a widget where the
 * kind of node at its position is unchanged. For each node the widget is found or created first,
 * then its children or leaf content are synchronised, and only then are its fills and size limits
 * set, because they depend on the children. The parent next reads those fills to place the child
 * in its layout. A replaced widget is handed back to the parent, which takes it out of the layout.
 * Each slot ends by recording what it shows, as the basis for the next comparison.
 */
#include "desktop/toolkit/qt/qt_reconcile.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QSpacerItem>
#include <QWidget>
#include <algorithm>
#include <atomic>

#include "desktop/toolkit/qt/qt_style.hpp"
#include "desktop/toolkit/qt/qt_widgets.hpp"

namespace toolkit::qt {
namespace {

Path child_path(const Path& path, std::size_t index) {
    Path out = path;
    out.push_back(index);
    return out;
}

// What a node shows without its children (they are kept in Mounted::children).
WireElement shallow(const WireElement& node) {
    if (const auto* column = node.get_if<Column<Wire>>()) {
        return Column<Wire>{{}, column->spacing, column->align_x};
    }
    if (const auto* row = node.get_if<Row<Wire>>())
        return Row<Wire>{{}, row->spacing, row->align_y};
    if (const auto* container = node.get_if<Container<Wire>>()) {
        Container<Wire> copy = *container;
        copy.child = Space{};
        return copy;
    }
    return node;
}

// The trailing spacer takes the extra room along the main direction when no child fills it, so
// shrinking children stay at their size and packed at the start. It does not expand, so it
// never makes the box itself fill.
QWidget* create_box(Qt::Orientation main, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QBoxLayout(
        main == Qt::Vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // This item has to stay last. Children are inserted at their own index in front of it, so with
    // three children it sits at index 3, which is where sync_box sets its stretch.
    layout->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Preferred, QSizePolicy::Preferred));
    return widget;
}

QWidget* create_container(QWidget* parent) {
    static std::atomic<unsigned long long> next_id{0};
    auto* frame = new QFrame(parent);
    // A Qt style sheet also reaches the descendants of its widget. A name of its own lets the
    // sheet of one container be told apart from those of containers nested in it.
    frame->setObjectName(QStringLiteral("toolkit_container_%1").arg(++next_id));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return frame;
}

QWidget* create_widget(const WireElement& node, const Path& path, QWidget* parent,
                       const Sink& sink) {
    if (node.get_if<Column<Wire>>()) return create_box(Qt::Vertical, parent);
    if (node.get_if<Row<Wire>>()) return create_box(Qt::Horizontal, parent);
    if (node.get_if<Container<Wire>>()) return create_container(parent);
    // The path is captured once and never updated. It stays right because children match by index
    // and a replaced node gets a new subtree, so a widget keeps its position for as long as it is
    // mounted.
    return create_leaf(node, parent, [sink, path](Action action) {
        sink(UiEvent{path, std::move(action)});
    });
}

// Puts a new or replacing child widget into the layout at `index`.
void seat(QBoxLayout& layout, int index, Mounted& child, QWidget* displaced) {
    // The old widget leaves the layout first, so the new one takes over its index and the items
    // behind it, the spacer included, end up where they were.
    if (displaced) {
        layout.removeWidget(displaced);
        dispose(displaced);
    }
    insert_widget(layout, index, child.widget);
    show_with_parent(*child.widget);
    // A new layout item has no alignment or stretch yet, so the next placement must be applied
    // even if it equals the remembered one.
    child.placed = false;
}

void sync_children(Mounted& slot, const std::vector<WireElement>& children, const Path& path,
                   const Sink& sink, auto&& place) {
    auto& layout = static_cast<QBoxLayout&>(*slot.widget->layout());
    // Surplus slots go from the end, whichever element really left the list. If the first of three
    // disappears, slots 0 and 1 are updated to show the other two and the widget of slot 2 is
    // removed.
    while (slot.children.size() > children.size()) {
        QWidget* gone = slot.children.back().widget;
        layout.removeWidget(gone);
        dispose(gone);
        slot.children.pop_back();
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        const bool fresh = i >= slot.children.size();
        if (fresh) slot.children.emplace_back();
        // Taken only after the vector has grown, since emplace_back may move its elements and
        // leave an earlier reference dangling.
        Mounted& child = slot.children[i];
        // Must come before place, which reads the fills that this call computes for the child.
        QWidget* displaced = reconcile(child, children[i], child_path(path, i), slot.widget, sink);
        if (fresh || displaced) seat(layout, static_cast<int>(i), child, displaced);
        place(layout, static_cast<int>(i), child);
    }
}

// The buddy relation is how Qt tells screen readers which text labels a control.
void link_labels(const Mounted& slot) {
    for (std::size_t i = 0; i < slot.children.size(); ++i) {
        const auto* text = slot.children[i].shown.get_if<Text>();
        if (!text) continue;
        const bool has_next = text->labels_next && i + 1 < slot.children.size();
        // A null buddy is set on purpose when the text labels nothing or is the last child: it
        // clears a link left by an earlier tree.
        QWidget* next = has_next ? slot.children[i + 1].widget : nullptr;
        auto& label = static_cast<QLabel&>(*slot.children[i].widget);
        if (label.buddy() != next) label.setBuddy(next);
    }
}

template <class Box>
void sync_box(Mounted& slot, const Box& box, Align cross, Qt::Orientation main, const Path& path,
              const Sink& sink) {
    auto& layout = static_cast<QBoxLayout&>(*slot.widget->layout());
    if (layout.spacing() != to_px(box.spacing)) layout.setSpacing(to_px(box.spacing));
    sync_children(slot, box.children, path, sink, [&](QBoxLayout& l, int index, Mounted& child) {
        const Placement placement = place_in_box(main, child.fills, cross);
        if (child.placed && child.placement == placement) return;
        l.setAlignment(child.widget, placement.alignment);
        l.setStretch(index, placement.stretch);
        child.placement = placement;
        child.placed = true;
    });
    const bool any_fills = std::ranges::any_of(slot.children, [&](const Mounted& child) {
        return main == Qt::Vertical ? child.fills.height : child.fills.width;
    });
    const int spacer = static_cast<int>(slot.children.size());
    // With no filling child the spacer takes the spare room alone. Once a child fills, that child
    // has stretch 1 and the spacer drops to 0, or the two would share the room equally.
    if (layout.stretch(spacer) != (any_fills ? 0 : 1)) layout.setStretch(spacer, any_fills ? 0 : 1);
    // Runs after the children are synchronised, because the control next to a label may just have
    // received a new widget.
    link_labels(slot);
}

void sync_container(Mounted& slot, const Container<Wire>* before, const Container<Wire>& now,
                    const Path& path, const Sink& sink) {
    auto& frame = static_cast<QFrame&>(*slot.widget);
    if (!before || before->padding != now.padding || before->style != now.style) {
        // A style sheet border already insets the frame's contents; padding counts from the
        // outer edge, border included.
        const float border = now.style ? now.style->border_width : 0;
        // Padding 10 with border 2 leaves a margin of 8. A border wider than the padding gives a
        // negative difference, which to_px turns into 0.
        const auto inset = [&](float side) { return to_px(side - border); };
        frame.layout()->setContentsMargins(inset(now.padding.left), inset(now.padding.top),
                                           inset(now.padding.right), inset(now.padding.bottom));
    }
    if (!before || before->style != now.style) {
        frame.setStyleSheet(now.style ? container_sheet(*now.style, frame.objectName())
                                      : QString());
    }
    // A list of one lets sync_children serve containers too. Their layout has no spacer, so this
    // child is its only item.
    const std::vector<WireElement> children{*now.child};
    sync_children(slot, children, path, sink, [&](QBoxLayout& l, int, Mounted& child) {
        const Placement placement{place_in_container(child.fills, now.align_x, now.align_y), 0};
        if (child.placed && child.placement == placement) return;
        l.setAlignment(child.widget, placement.alignment);
        child.placement = placement;
        child.placed = true;
    });
}

std::vector<Fills> fills_of_children(const Mounted& slot) {
    std::vector<Fills> out;
    out.reserve(slot.children.size());
    for (const Mounted& child : slot.children) out.push_back(child.fills);
    return out;
}

}  // namespace

void dispose(QWidget* widget) {
    if (!widget) return;
    // Deletion waits for the event loop, so without this the old widget could still be seen beside
    // its replacement.
    widget->hide();
    widget->deleteLater();
}

QWidget* reconcile(Mounted& slot, const WireElement& node, const Path& path, QWidget* parent,
                   const Sink& sink) {
    QWidget* displaced = nullptr;
    // The widget check matters on first use: an empty slot already holds a Space in `shown`, so a
    // Space node would otherwise count as mounted while there is no widget.
    const bool same_kind = slot.widget && slot.shown.node.index() == node.node.index();
    if (!same_kind) {
        displaced = slot.widget;
        // Drops the records of the old subtree only. Its widgets are Qt children of the displaced
        // one and are deleted along with it.
        slot = Mounted{};
        slot.widget = create_widget(node, path, parent, sink);
    }
    // Null after a new widget was created, which tells the sync functions that there is nothing to
    // compare with and that every setting must be applied.
    const WireElement* before = same_kind ? &slot.shown : nullptr;

    if (const auto* column = node.get_if<Column<Wire>>()) {
        sync_box(slot, *column, column->align_x, Qt::Vertical, path, sink);
    } else if (const auto* row = node.get_if<Row<Wire>>()) {
        sync_box(slot, *row, row->align_y, Qt::Horizontal, path, sink);
    } else if (const auto* container = node.get_if<Container<Wire>>()) {
        const auto* old = before ? before->get_if<Container<Wire>>() : nullptr;
        sync_container(slot, old, *container, path, sink);
    } else {
        sync_leaf(*slot.widget, before, node);
    }

    // The children's fills are final by now. For a leaf the list is empty and only its own lengths
    // count.
    slot.fills = fills_of(node, fills_of_children(slot));
    apply_length(*slot.widget, Qt::Horizontal, width_of(node), slot.fills.width);
    apply_length(*slot.widget, Qt::Vertical, height_of(node), slot.fills.height);
    // Has to come last, because `before` points at this very value and the steps above compare
    // against it.
    slot.shown = shallow(node);
    return displaced;
}

}  // namespace toolkit::qt
