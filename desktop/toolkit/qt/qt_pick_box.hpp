#pragma once

// The drop-down list's widget. The default look is kept: the box grows until the part where the
// style draws the text holds the widest option with the padding around it; the frame and the
// arrow come on top.
//
// Measuring text in a script that the screen shows nowhere else needs a font engine of its own,
// found through fontconfig's search for fallbacks: milliseconds for "中文" on an English screen,
// spent before the window's first frame. So until the box has painted, its width counts the
// option it shows and those in Latin-1 text, which every screen measures anyway; the others are
// measured just after its first frame, and the box grows should one of them be wider. Options
// have no icons.

#include <QComboBox>
#include <optional>

#include "desktop/toolkit/widget.hpp"

namespace toolkit::qt {

class PickBox final : public QComboBox {
  public:
    explicit PickBox(QWidget* parent);

    void set_padding(Padding padding);

    // After a change of options, font or selection.
    void fit();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    bool measured_now(int index) const;
    QSize first_frame_hint() const;
    QSize measure_first_frame_hint() const;

    Padding padding_;
    // Kept, as QComboBox keeps its own hint, since one layout pass asks many times.
    mutable std::optional<QSize> first_frame_hint_;
    bool all_measured_ = false;
};

}  // namespace toolkit::qt
