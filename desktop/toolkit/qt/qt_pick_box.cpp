/*
 * Keeps a combo box wide and high enough for its options and padding, measuring the options in two
 * stages. At first only the current option and the Latin-1 ones count; a callback after the first
 * frame, or its time limit, sets a flag and fits again with all of them. Both size hints switch on
 * that same flag. The early hint is cached, so whatever changes its inputs has to clear it.
 */
#include "desktop/toolkit/qt/qt_pick_box.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <cmath>

#include "desktop/toolkit/qt/qt_first_frame.hpp"
#include "desktop/toolkit/qt/qt_layout.hpp"

namespace toolkit::qt {
namespace {

bool is_latin1(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x100; });
}

}  // namespace

PickBox::PickBox(QWidget* parent) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        // In the first stage the current option is measured whatever its script, so a new
        // selection can change the width. Later every option already counts.
        if (!all_measured_) fit();
    });
    after_first_frame(*this, [this] {
        all_measured_ = true;
        fit();
    });
}

void PickBox::set_padding(Padding padding) {
    padding_ = padding;
    fit();
}

void PickBox::fit() {
    // Cleared before sizeHint is called below, which would otherwise return the size of the former
    // options.
    first_frame_hint_.reset();
    setMinimumSize(0, 0);
    const QSize hint = sizeHint();
    QStyleOptionComboBox option;
    option.initFrom(this);
    option.rect = QRect(QPoint(), hint);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    int widest = 0;
    for (int i = 0; i < count(); ++i) {
        if (measured_now(i))
            widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
    }
    const QSize needed(widest + to_px(padding_.left) + to_px(padding_.right),
                       fontMetrics().height() + to_px(padding_.top) + to_px(padding_.bottom));
    // Only the shortfall is added. If the hint is 100 wide, its text field 80 and the need 95, the
    // minimum becomes 115; a field that is already large enough adds 0.
    setMinimumSize(hint + (needed - field.size()).expandedTo(QSize(0, 0)));
    updateGeometry();
}

QSize PickBox::sizeHint() const {
    return all_measured_ ? QComboBox::sizeHint() : first_frame_hint();
}

QSize PickBox::minimumSizeHint() const {
    return all_measured_ ? QComboBox::minimumSizeHint() : first_frame_hint();
}

void PickBox::changeEvent(QEvent* event) {
    // The cache goes before the base class handles the event, so a hint requested during that
    // handling is measured afresh.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        first_frame_hint_.reset();
    QComboBox::changeEvent(event);
}

bool PickBox::measured_now(int index) const {
    return all_measured_ || index == currentIndex() || is_latin1(itemText(index));
}

QSize PickBox::first_frame_hint() const {
    if (!first_frame_hint_) first_frame_hint_ = measure_first_frame_hint();
    return *first_frame_hint_;
}

// QComboBox's own hint for options measured by their contents, over those measured now.
QSize PickBox::measure_first_frame_hint() const {
    const QFontMetrics metrics = fontMetrics();
    const int height = static_cast<int>(std::ceil(QFontMetricsF(metrics).height()));
    QSize contents(count() == 0 ? 7 * metrics.horizontalAdvance(u'x') : 0,
                   std::max(height, 14) + 2);
    for (int i = 0; i < count(); ++i) {
        if (!measured_now(i)) continue;
        contents.setWidth(std::max(contents.width(), metrics.boundingRect(itemText(i)).width()));
    }
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, this);
}

}  // namespace toolkit::qt
