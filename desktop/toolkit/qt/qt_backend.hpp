#pragma once

// The Qt 6 Widgets backend, generic over the application's message type. A Window shows the
// tree its view returns, turns each click, edit or selection into the message stored in that
// tree, hands it to update, renders again and keeps the subscription timer running.
//
//   toolkit::qt::Window<Message> window({
//       .update = [&](Message m) { return toolkit::qt::Command{...}; },
//       .view = [&] { return view(app); },
//       .subscription = [&] { return subscription(app); },
//       .tick = Message::Tick{},
//   });
//   apply_window_settings(window.widget(), settings);
//   window.widget().show();
//   return application.exec();

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "desktop/toolkit/qt/qt_surface.hpp"
#include "desktop/toolkit/qt/qt_wire.hpp"
#include "desktop/toolkit/widget.hpp"

namespace toolkit::qt {

// What update asks the backend to do after a message.
struct Command {
    std::optional<std::string> clipboard_text;
    bool operator==(const Command&) const = default;
};

template <class Msg>
struct Program {
    std::function<Command(Msg)> update;
    std::function<Element<Msg>()> view;
    std::function<std::chrono::milliseconds()> subscription;
    Msg tick;  // delivered at every expiry of the timer
};

template <class Msg>
class Window {
  public:
    explicit Window(Program<Msg> program)
        : program_(std::move(program)),
          tree_(program_.view()),
          surface_([this](const UiEvent& event) { on_event(event); },
                   [this] { dispatch(program_.tick); }) {
        surface_.show_tree(to_wire(tree_));
        surface_.set_period(program_.subscription());
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    QWidget& widget() { return surface_.window(); }
    const QTimer& timer() const { return surface_.timer(); }
    const Element<Msg>& tree() const { return tree_; }

    // Handles one message exactly as if a control or the timer had sent it. Qt cannot carry an
    // exception through its event loop (it ends the program): a message whose handling throws
    // has no command, and the window still shows the state as the handling left it.
    void dispatch(Msg message) {
        try {
            Command command = program_.update(std::move(message));
            if (command.clipboard_text) write_clipboard(*command.clipboard_text);
        } catch (...) {
        }
        try {
            Element<Msg> tree = program_.view();
            surface_.show_tree(to_wire(tree));
            tree_ = std::move(tree);
            surface_.set_period(program_.subscription());
        } catch (...) {
        }
    }

  private:
    void on_event(const UiEvent& event) {
        if (std::optional<Msg> message = message_for(tree_, event)) dispatch(std::move(*message));
    }

    Program<Msg> program_;
    Element<Msg> tree_;
    Surface surface_;
};

}  // namespace toolkit::qt
