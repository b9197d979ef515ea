#pragma once

// The bridge between the application's tree and the Qt side. The Qt code is written once, for a
// tree whose controls only say whether they send something (Element<Wire>); a widget reports
// what happened to it together with its position in the tree, and the generic part looks the
// application's message up at that position in the tree it last showed.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/toolkit/widget.hpp"

namespace toolkit::qt {

// Stands in for "this control sends a message".
struct Wire {
    bool operator==(const Wire&) const = default;
};

inline Wire wire_text(std::string) {
    return {};
}
inline Wire wire_index(std::size_t) {
    return {};
}

using WireElement = Element<Wire>;

// Child indices from the root: a column's or row's child by its index, a container's child at 0.
using Path = std::vector<std::size_t>;

struct Pressed {};
struct Edited {
    std::string text;
};
struct Submitted {};
struct Selected {
    std::size_t index = 0;
};

using Action = std::variant<Pressed, Edited, Submitted, Selected>;

struct UiEvent {
    Path path;
    Action action;
};

namespace detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

template <class Msg>
std::vector<WireElement> to_wire_all(const std::vector<Element<Msg>>& children);

template <class T>
std::optional<Wire> wire_if(const std::optional<T>& message) {
    return message ? std::optional<Wire>(Wire{}) : std::nullopt;
}

}  // namespace detail

template <class Msg>
WireElement to_wire(const Element<Msg>& element) {
    using detail::wire_if;
    return std::visit(
        detail::Overloaded{
            [](const Column<Msg>& n) -> WireElement {
                return Column<Wire>{detail::to_wire_all(n.children), n.spacing, n.align_x};
            },
            [](const Row<Msg>& n) -> WireElement {
                return Row<Wire>{detail::to_wire_all(n.children), n.spacing, n.align_y};
            },
            [](const Container<Msg>& n) -> WireElement {
                return Container<Wire>{to_wire(*n.child), n.padding, n.width, n.height,
                                       n.align_x,         n.align_y, n.style};
            },
            [](const Button<Msg>& n) -> WireElement {
                return Button<Wire>{n.label, n.padding, n.style, wire_if(n.on_press)};
            },
            [](const TextField<Msg>& n) -> WireElement {
                return TextField<Wire>{.placeholder = n.placeholder,
                                       .value = n.value,
                                       .size = n.size,
                                       .width = n.width,
                                       .padding = n.padding,
                                       .style = n.style,
                                       .accessible_name = n.accessible_name,
                                       .on_input = n.on_input ? &wire_text : nullptr,
                                       .on_submit = wire_if(n.on_submit),
                                       .takes_focus = n.takes_focus};
            },
            [](const PickList<Msg>& n) -> WireElement {
                return PickList<Wire>{.options = n.options,
                                      .selected = n.selected,
                                      .text_size = n.text_size,
                                      .padding = n.padding,
                                      .accessible_name = n.accessible_name,
                                      .on_select = n.on_select ? &wire_index : nullptr};
            },
            [](const auto& leaf) -> WireElement { return leaf; },
        },
        element.node);
}

namespace detail {

template <class Msg>
std::vector<WireElement> to_wire_all(const std::vector<Element<Msg>>& children) {
    std::vector<WireElement> out;
    out.reserve(children.size());
    for (const auto& child : children) out.push_back(to_wire(child));
    return out;
}

}  // namespace detail

// The element at `path`, or null when the tree has no such position.
template <class Msg>
const Element<Msg>* element_at(const Element<Msg>& root, const Path& path) {
    const Element<Msg>* at = &root;
    for (std::size_t index : path) {
        if (const auto* column = at->template get_if<Column<Msg>>()) {
            if (index >= column->children.size()) return nullptr;
            at = &column->children[index];
        } else if (const auto* row = at->template get_if<Row<Msg>>()) {
            if (index >= row->children.size()) return nullptr;
            at = &row->children[index];
        } else if (const auto* container = at->template get_if<Container<Msg>>()) {
            if (index != 0) return nullptr;
            at = &*container->child;
        } else {
            return nullptr;
        }
    }
    return at;
}

// The message the control at the event's position sends for that event, if any.
template <class Msg>
std::optional<Msg> message_for(const Element<Msg>& root, const UiEvent& event) {
    const Element<Msg>* at = element_at(root, event.path);
    if (!at) return std::nullopt;
    if (std::holds_alternative<Pressed>(event.action)) {
        if (const auto* button = at->template get_if<Button<Msg>>()) return button->on_press;
    } else if (const auto* edited = std::get_if<Edited>(&event.action)) {
        const auto* field = at->template get_if<TextField<Msg>>();
        if (field && field->on_input) return field->on_input(edited->text);
    } else if (std::holds_alternative<Submitted>(event.action)) {
        if (const auto* field = at->template get_if<TextField<Msg>>()) return field->on_submit;
    } else if (const auto* selected = std::get_if<Selected>(&event.action)) {
        const auto* list = at->template get_if<PickList<Msg>>();
        if (list && list->on_select && selected->index < list->options.size()) {
            return list->on_select(selected->index);
        }
    }
    return std::nullopt;
}

}  // namespace toolkit::qt
