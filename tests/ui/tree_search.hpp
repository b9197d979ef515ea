#pragma once

// Searches over a rendered tree, so screen tests can ask for "the button labelled X" without
// spelling out the path to it.

#include <functional>
#include <string_view>
#include <vector>

#include "desktop/app/messages.hpp"
#include "desktop/toolkit/widget.hpp"

namespace skyloom::tree {

using Element = toolkit::Element<Message>;
using Button = toolkit::Button<Message>;
using Column = toolkit::Column<Message>;
using Container = toolkit::Container<Message>;
using Row = toolkit::Row<Message>;
using TextField = toolkit::TextField<Message>;
using PickList = toolkit::PickList<Message>;

// Pre-order, children in order.
inline void walk(const Element& e, const std::function<void(const Element&)>& visit) {
    visit(e);
    if (const auto* c = e.get_if<Column>()) {
        for (const auto& child : c->children) walk(child, visit);
    } else if (const auto* r = e.get_if<Row>()) {
        for (const auto& child : r->children) walk(child, visit);
    } else if (const auto* k = e.get_if<Container>()) {
        walk(*k->child, visit);
    }
}

template <class T>
std::vector<const T*> all(const Element& root) {
    std::vector<const T*> found;
    walk(root, [&](const Element& e) {
        if (const auto* node = e.get_if<T>()) found.push_back(node);
    });
    return found;
}

// Free-standing texts only; a button's label is found through its button.
inline const toolkit::Text* find_text(const Element& root, std::string_view content) {
    for (const auto* t : all<toolkit::Text>(root)) {
        if (t->content == content) return t;
    }
    return nullptr;
}

inline const Button* find_button(const Element& root, std::string_view label) {
    for (const auto* b : all<Button>(root)) {
        if (b->label.content == label) return b;
    }
    return nullptr;
}

inline std::vector<std::string> button_labels(const Element& root) {
    std::vector<std::string> labels;
    for (const auto* b : all<Button>(root)) labels.push_back(b->label.content);
    return labels;
}

// Every message a press or an Enter can send, in tree order.
inline std::vector<Message> messages(const Element& root) {
    std::vector<Message> found;
    walk(root, [&](const Element& e) {
        if (const auto* b = e.get_if<Button>(); b && b->on_press) found.push_back(*b->on_press);
        if (const auto* f = e.get_if<TextField>(); f && f->on_submit) {
            found.push_back(*f->on_submit);
        }
    });
    return found;
}

// The root's five children: header, rule, body, rule, footer.
inline const Container& frame_part(const Element& root, std::size_t index) {
    return std::get<Container>(std::get<Column>(root.node).children.at(index).node);
}

// What the body shows: the screen of the current phase.
inline const Element& body_screen(const Element& root) {
    return *frame_part(root, 2).child;
}

}  // namespace skyloom::tree
