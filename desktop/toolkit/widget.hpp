#pragma once

// The widget tree as plain values. A view function builds one of these per render; the Qt
// backend (toolkit-qt) shows it and reconciles each new tree with the widgets it already has.
// Controls store the message they send, never a callback, so two trees compare with ==.
// Generic over the message type: the toolkit knows nothing of the application.
//
// Screen readers: a text and a button are read by what they show; `accessible_name` names what
// shows no words of its own (a symbol, a bar, a picker) and is kept in the current language by
// the view. A text marked `labels_next` labels the control right after it in the same column or
// row, the way a form label does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace toolkit {

struct Color {
    float r = 0, g = 0, b = 0, a = 1;
    static constexpr Color rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
    }
    bool operator==(const Color&) const = default;
};

inline constexpr Color TRANSPARENT{0, 0, 0, 0};
// The frame around the control that has the keyboard focus: a blue that stands apart from every
// fill and border of the screens.
inline constexpr Color FOCUS_FRAME = Color::rgb8(0x2F, 0x6F, 0xDE);
// Thick enough to be seen at a glance; the padding gives way to it, so nothing moves.
inline constexpr float FOCUS_FRAME_WIDTH = 2;

struct Padding {
    float top = 0, right = 0, bottom = 0, left = 0;
    static constexpr Padding all(float p) { return {p, p, p, p}; }
    // Top/bottom, then left/right, as in "padding 6/24".
    static constexpr Padding vh(float v, float h) { return {v, h, v, h}; }
    bool operator==(const Padding&) const = default;
};

struct Length {
    enum class Kind { Shrink, Fill, Fixed };
    Kind kind = Kind::Shrink;
    float px = 0;
    static constexpr Length shrink() { return {Kind::Shrink, 0}; }
    static constexpr Length fill() { return {Kind::Fill, 0}; }
    static constexpr Length fixed(float px) { return {Kind::Fixed, px}; }
    bool operator==(const Length&) const = default;
};

enum class Align { Start, Center, End };

// No style carries a shadow: every own style of this program has none.
struct ButtonStyle {
    std::optional<Color> background;  // none: no background drawn at all
    Color text_color;
    Color border_color = TRANSPARENT;
    float border_width = 0;
    float border_radius = 0;
    Color focus_color = FOCUS_FRAME;
    bool operator==(const ButtonStyle&) const = default;
};

struct TextFieldStyle {
    Color background;
    Color border_color = TRANSPARENT;
    float border_width = 0;
    float border_radius = 0;
    Color icon, placeholder, value, selection;
    Color focus_color = FOCUS_FRAME;
    bool operator==(const TextFieldStyle&) const = default;
};

struct ContainerStyle {
    std::optional<Color> text_color;
    std::optional<Color> background;
    Color border_color = TRANSPARENT;
    float border_width = 0;
    float border_radius = 0;
    bool operator==(const ContainerStyle&) const = default;
};

// A copyable, comparable owner of one value; lets a container hold a child of its own kind.
template <class T>
class Box {
  public:
    template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && std::is_constructible_v<T, U&&>)
        Box(U&& value)
        : ptr_(std::make_unique<T>(std::forward<U>(value))) {}
    Box(const Box& other) : ptr_(std::make_unique<T>(*other)) {}
    Box& operator=(const Box& other) {
        ptr_ = std::make_unique<T>(*other);
        return *this;
    }
    Box(Box&&) noexcept = default;
    Box& operator=(Box&&) noexcept = default;
    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    bool operator==(const Box& other) const { return *ptr_ == *other; }

  private:
    std::unique_ptr<T> ptr_;
};

template <class Msg>
struct Element;

template <class Msg>
struct Column {
    std::vector<Element<Msg>> children;
    float spacing = 0;
    Align align_x = Align::Start;  // horizontal alignment of the children
    bool operator==(const Column&) const = default;
};

template <class Msg>
struct Row {
    std::vector<Element<Msg>> children;
    float spacing = 0;
    Align align_y = Align::Start;  // vertical alignment of the children
    bool operator==(const Row&) const = default;
};

template <class Msg>
struct Container {
    Box<Element<Msg>> child;
    Padding padding;
    Length width = Length::shrink();
    Length height = Length::shrink();
    Align align_x = Align::Start;
    Align align_y = Align::Start;
    std::optional<ContainerStyle> style;
    bool operator==(const Container&) const = default;
};

struct Text {
    std::string content;
    std::optional<float> size;   // none: the default text size
    std::optional<Color> color;  // none: the theme's text colour
    Length width = Length::shrink();
    std::string accessible_name;  // empty: the content
    bool labels_next = false;
    // On one line, cut at the right edge of its box: a word too long for the box neither wraps
    // nor widens the box.
    bool one_line = false;
    bool operator==(const Text&) const = default;
};

template <class Msg>
struct Button {
    Text label;
    Padding padding;
    std::optional<ButtonStyle> style;  // none: the toolkit's default look
    std::optional<Msg> on_press;
    bool operator==(const Button&) const = default;
};

template <class Msg>
struct TextField {
    std::string placeholder;
    std::string value;
    std::optional<float> size;
    Length width = Length::fill();
    Padding padding;
    std::optional<TextFieldStyle> style;
    std::string accessible_name;  // empty: the text that labels it
    // Both absent: read-only.
    Msg (*on_input)(std::string) = nullptr;
    std::optional<Msg> on_submit;
    // Takes the keyboard focus when it appears: a field the user has just asked for, so that
    // what they type next lands in it.
    bool takes_focus = false;
    bool operator==(const TextField&) const = default;
};

template <class Msg>
struct PickList {
    std::vector<std::string> options;
    std::optional<std::size_t> selected;
    std::optional<float> text_size;
    Padding padding;
    std::string accessible_name;  // empty: the selected option
    Msg (*on_select)(std::size_t) = nullptr;
    bool operator==(const PickList&) const = default;
};

struct ProgressBar {
    float min = 0, max = 1;
    float value = 0;
    Length width = Length::fill();
    float height = 30;
    std::string accessible_name;
    bool operator==(const ProgressBar&) const = default;
};

// A horizontal line across the width, 1 pixel high.
struct Rule {
    bool operator==(const Rule&) const = default;
};

struct Space {
    Length width = Length::shrink();
    Length height = Length::shrink();
    bool operator==(const Space&) const = default;
};

template <class Msg>
struct Element {
    using Node = std::variant<Column<Msg>, Row<Msg>, Container<Msg>, Text, Button<Msg>,
                              TextField<Msg>, PickList<Msg>, ProgressBar, Rule, Space>;
    Node node;

    // One converting constructor per kind: a constrained template here would recurse through
    // Container's Box<Element>.
    Element(Column<Msg> n) : node(std::move(n)) {}
    Element(Row<Msg> n) : node(std::move(n)) {}
    Element(Container<Msg> n) : node(std::move(n)) {}
    Element(Text n) : node(std::move(n)) {}
    Element(Button<Msg> n) : node(std::move(n)) {}
    Element(TextField<Msg> n) : node(std::move(n)) {}
    Element(PickList<Msg> n) : node(std::move(n)) {}
    Element(ProgressBar n) : node(std::move(n)) {}
    Element(Rule n) : node(std::move(n)) {}
    Element(Space n) : node(std::move(n)) {}

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    bool operator==(const Element&) const = default;
};

}  // namespace toolkit
