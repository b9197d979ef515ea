#include "desktop/toolkit/qt/qt_widgets.hpp"

#include <QComboBox>
#include <QFontMetricsF>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/toolkit/qt/qt_accessible.hpp"
#include "desktop/toolkit/qt/qt_layout.hpp"
#include "desktop/toolkit/qt/qt_pick_box.hpp"
#include "desktop/toolkit/qt/qt_style.hpp"

namespace toolkit::qt {
namespace {

// QLabel's own size hint for wrapping text is a guessed "pleasant" width, often half a line;
// a text takes its natural one-line width and wraps only when its box is narrower than that.
//
// QLabel measures afresh on every question, shaping the whole text each time, and one layout
// pass asks each label many times (hundreds of times while the window is first built). The
// answers are kept until the text, the font or the margins change.
class WrappingLabel final : public QLabel {
  public:
    using QLabel::QLabel;

    // A text on one line needs no width: its box cuts it.
    QSize minimumSizeHint() const override {
        if (wordWrap()) return QLabel::minimumSizeHint();
        return {0, sizeHint().height()};
    }

    QSize sizeHint() const override {
        refresh_measures();
        if (!wordWrap()) return QLabel::sizeHint();
        if (!hint_) {
            const QMargins margins = contentsMargins();
            const qreal natural = QFontMetricsF(font()).size(0, text()).width();
            const int width = static_cast<int>(std::ceil(natural)) + 1 + 2 * margin() +
                              margins.left() + margins.right();
            hint_ = QSize(width, heightForWidth(width));
        }
        return *hint_;
    }

    int heightForWidth(int width) const override {
        refresh_measures();
        const auto known = std::ranges::find(heights_, width, &std::pair<int, int>::first);
        if (known != heights_.end()) return known->second;
        const int height = QLabel::heightForWidth(width);
        // A handful of widths is asked for per layout; the oldest answer goes first.
        if (heights_.size() == 8) heights_.erase(heights_.begin());
        heights_.emplace_back(width, height);
        return height;
    }

  private:
    void refresh_measures() const {
        if (measured_text_ == text() && measured_font_ == font() &&
            measured_margins_ == contentsMargins() && measured_margin_ == margin())
            return;
        measured_text_ = text();
        measured_font_ = font();
        measured_margins_ = contentsMargins();
        measured_margin_ = margin();
        hint_.reset();
        heights_.clear();
    }

    mutable QString measured_text_;
    mutable QFont measured_font_;
    mutable QMargins measured_margins_;
    mutable int measured_margin_ = 0;
    mutable std::optional<QSize> hint_;
    mutable std::vector<std::pair<int, int>> heights_;
};

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

QColor qcolor(Color c) {
    QColor color;
    color.setRgbF(std::clamp(c.r, 0.0f, 1.0f), std::clamp(c.g, 0.0f, 1.0f),
                  std::clamp(c.b, 0.0f, 1.0f), std::clamp(c.a, 0.0f, 1.0f));
    return color;
}

// A default-constructed font or palette inherits everything from the parent again.
void set_pixel_size(QWidget& widget, std::optional<float> size) {
    if (!size) {
        widget.setFont(QFont());
        return;
    }
    // Only the size is set; everything else stays inherited from the parent.
    QFont font;
    font.setPixelSize(std::max(1, to_px(*size)));
    widget.setFont(font);
}

template <class T>
bool changed(const T* before, const T& now, auto field) {
    return !before || std::invoke(field, *before) != std::invoke(field, now);
}

template <class T>
const T* as(const WireElement* element) {
    return element ? element->get_if<T>() : nullptr;
}

// A label with a buddy reads "&" as a mnemonic marker; its text is shown as written.
QString label_text(const Text& text) {
    const QString content = qstr(text.content);
    return text.labels_next ? QString(content).replace(QLatin1Char('&'), QStringLiteral("&&"))
                            : content;
}

void sync_text(QLabel& label, const Text* before, const Text& now) {
    if (changed(before, now, &Text::one_line)) {
        label.setWordWrap(!now.one_line);
        label.updateGeometry();
    }
    if (changed(before, now, &Text::content) || changed(before, now, &Text::labels_next))
        label.setText(label_text(now));
    if (changed(before, now, &Text::accessible_name))
        label.setAccessibleName(qstr(now.accessible_name));
    if (changed(before, now, &Text::size)) set_pixel_size(label, now.size);
    if (changed(before, now, &Text::color)) {
        // A palette, not a style sheet: polishing a sheet per label costs start-up time.
        QPalette palette;
        if (now.color) palette.setColor(QPalette::WindowText, qcolor(*now.color));
        label.setPalette(palette);
    }
}

// QPushButton reads "&" as a mnemonic marker; the label is shown as written.
QString button_text(const std::string& text) {
    return qstr(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void sync_button_look(QPushButton& button, const Button<Wire>& now) {
    if (now.style) {
        const Color text = now.label.color.value_or(now.style->text_color);
        button.setStyleSheet(button_sheet(*now.style, text, now.padding));
        button.setPalette(QPalette());
        return;
    }
    button.setStyleSheet(QString());
    QPalette palette;
    if (now.label.color) palette.setColor(QPalette::ButtonText, qcolor(*now.label.color));
    button.setPalette(palette);
}

// A sheet would replace the default look, so a button without an own style gets its padding
// as a minimum size around the label instead; the style's own margins may add to it.
void sync_default_padding(QPushButton& button, const Button<Wire>& now) {
    if (now.style) {
        button.setMinimumSize(0, 0);
        return;
    }
    const int frame =
        2 * button.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &button);
    const QSize label = button.fontMetrics().size(Qt::TextShowMnemonic, button.text());
    button.setMinimumSize(
        label.width() + to_px(now.padding.left) + to_px(now.padding.right) + frame,
        label.height() + to_px(now.padding.top) + to_px(now.padding.bottom) + frame);
}

void sync_button(QPushButton& button, const Button<Wire>* before, const Button<Wire>& now) {
    if (!before || before->label.content != now.label.content) {
        button.setText(button_text(now.label.content));
        button.setAccessibleName(qstr(now.label.content));
    }
    if (!before || before->label.size != now.label.size) set_pixel_size(button, now.label.size);
    if (!before || before->style != now.style || before->label.color != now.label.color ||
        before->padding != now.padding) {
        sync_button_look(button, now);
    }
    if (!before || before->label != now.label || before->style != now.style ||
        before->padding != now.padding) {
        sync_default_padding(button, now);
    }
    if (changed(before, now, &Button<Wire>::on_press)) button.setEnabled(now.on_press.has_value());
}

void sync_field_look(QLineEdit& field, const TextField<Wire>& now) {
    field.setTextMargins(to_px(now.padding.left), to_px(now.padding.top), to_px(now.padding.right),
                         to_px(now.padding.bottom));
    if (!now.style) {
        field.setStyleSheet(QString());
        field.setPalette(QPalette());
        return;
    }
    field.setStyleSheet(text_field_sheet(*now.style));
    QPalette palette;
    palette.setColor(QPalette::PlaceholderText, qcolor(now.style->placeholder));
    field.setPalette(palette);
}

// The widget's own text is compared, not the previous tree: only a real difference may move the
// cursor. A read-only field shows the start of a long text; an editable one keeps its cursor.
void sync_field_value(QLineEdit& field, const QString& value) {
    if (field.text() == value) return;
    const int cursor = field.cursorPosition();
    field.setText(value);
    field.setCursorPosition(field.isReadOnly() ? 0 : std::min<int>(cursor, value.size()));
}

void sync_field(QLineEdit& field, const TextField<Wire>* before, const TextField<Wire>& now) {
    const bool read_only = now.on_input == nullptr;
    if (field.isReadOnly() != read_only) field.setReadOnly(read_only);
    if (changed(before, now, &TextField<Wire>::placeholder)) {
        field.setPlaceholderText(qstr(now.placeholder));
    }
    if (changed(before, now, &TextField<Wire>::accessible_name))
        field.setAccessibleName(qstr(now.accessible_name));
    if (changed(before, now, &TextField<Wire>::size)) set_pixel_size(field, now.size);
    if (!before || before->style != now.style || before->padding != now.padding) {
        sync_field_look(field, now);
    }
    sync_field_value(field, qstr(now.value));
    // Once the new tree is in place and shown: a hidden widget takes no focus. Typing goes on
    // at the end of what the field holds.
    if (!before && now.takes_focus) {
        QMetaObject::invokeMethod(
            &field,
            [&field] {
                field.setFocus(Qt::OtherFocusReason);
                field.end(false);
            },
            Qt::QueuedConnection);
    }
}

QStringList items_of(const QComboBox& box) {
    QStringList items;
    for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
    return items;
}

void sync_pick_list(PickBox& box, const PickList<Wire>* before, const PickList<Wire>& now) {
    // The size first: a new font makes the box lay out every item it holds again.
    const bool new_size = changed(before, now, &PickList<Wire>::text_size);
    if (new_size) set_pixel_size(box, now.text_size);
    QStringList options;
    for (const auto& option : now.options) options << qstr(option);
    const bool new_options = items_of(box) != options;
    if (new_options) {
        box.clear();
        box.addItems(options);
    }
    const int selected =
        now.selected && *now.selected < now.options.size() ? static_cast<int>(*now.selected) : -1;
    if (box.currentIndex() != selected) box.setCurrentIndex(selected);
    if (changed(before, now, &PickList<Wire>::padding)) {
        box.set_padding(now.padding);
    } else if (new_options || new_size) {
        box.fit();
    }
    if (changed(before, now, &PickList<Wire>::accessible_name))
        box.setAccessibleName(qstr(now.accessible_name));
}

void sync_progress(QProgressBar& bar, const ProgressBar* before, const ProgressBar& now) {
    const int value = progress_steps(now);
    if (bar.value() != value) bar.setValue(value);
    if (changed(before, now, &ProgressBar::accessible_name))
        bar.setAccessibleName(qstr(now.accessible_name));
}

QWidget* create_button(QWidget* parent, Report report) {
    auto* button = new QPushButton(parent);
    QObject::connect(button, &QPushButton::clicked, button,
                     [report = std::move(report)] { report(Pressed{}); });
    return button;
}

QWidget* create_field(QWidget* parent, Report report) {
    auto* field = new QLineEdit(parent);
    // textEdited, not textChanged: only what the user typed is an edit, never our own setText.
    QObject::connect(field, &QLineEdit::textEdited, field,
                     [report](const QString& text) { report(Edited{text.toStdString()}); });
    QObject::connect(field, &QLineEdit::returnPressed, field, [report] { report(Submitted{}); });
    return field;
}

QWidget* create_pick_list(QWidget* parent, Report report) {
    auto* box = new PickBox(parent);
    mark_as_picker(*box);
    QObject::connect(box, &QComboBox::activated, box, [report = std::move(report)](int index) {
        if (index >= 0) report(Selected{static_cast<std::size_t>(index)});
    });
    return box;
}

QWidget* create_label(QWidget* parent) {
    auto* label = new WrappingLabel(parent);
    // Texts come from outside (addresses, error messages): never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QWidget* create_progress(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, PROGRESS_STEPS);
    bar->setTextVisible(false);
    return bar;
}

QWidget* create_rule(QWidget* parent) {
    auto* rule = new QFrame(parent);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    rule->setLineWidth(1);
    QPalette palette = rule->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Mid));
    rule->setPalette(palette);
    return rule;
}

}  // namespace

int progress_steps(const ProgressBar& bar) {
    const float span = bar.max - bar.min;
    if (!std::isfinite(bar.value) || !std::isfinite(span) || span <= 0) return 0;
    const float share = std::clamp((bar.value - bar.min) / span, 0.0f, 1.0f);
    return static_cast<int>(std::lround(share * PROGRESS_STEPS));
}

QWidget* create_leaf(const WireElement& node, QWidget* parent, Report report) {
    if (node.get_if<Text>()) return create_label(parent);
    if (node.get_if<Button<Wire>>()) return create_button(parent, std::move(report));
    if (node.get_if<TextField<Wire>>()) return create_field(parent, std::move(report));
    if (node.get_if<PickList<Wire>>()) return create_pick_list(parent, std::move(report));
    if (node.get_if<ProgressBar>()) return create_progress(parent);
    if (node.get_if<Rule>()) return create_rule(parent);
    return new QWidget(parent);
}

void sync_leaf(QWidget& widget, const WireElement* before, const WireElement& now) {
    if (const auto* text = now.get_if<Text>()) {
        sync_text(static_cast<QLabel&>(widget), as<Text>(before), *text);
    } else if (const auto* button = now.get_if<Button<Wire>>()) {
        sync_button(static_cast<QPushButton&>(widget), as<Button<Wire>>(before), *button);
    } else if (const auto* field = now.get_if<TextField<Wire>>()) {
        sync_field(static_cast<QLineEdit&>(widget), as<TextField<Wire>>(before), *field);
    } else if (const auto* list = now.get_if<PickList<Wire>>()) {
        sync_pick_list(static_cast<PickBox&>(widget), as<PickList<Wire>>(before), *list);
    } else if (const auto* bar = now.get_if<ProgressBar>()) {
        sync_progress(static_cast<QProgressBar&>(widget), as<ProgressBar>(before), *bar);
    }
}

}  // namespace toolkit::qt
