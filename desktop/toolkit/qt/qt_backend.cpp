/*
 * Puts text, read as UTF-8, on the clipboard, and does nothing when Qt provides none.
 */
#include "desktop/toolkit/qt/qt_backend.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace toolkit::qt {

void write_clipboard(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(QString::fromStdString(text));
    }
}

}  // namespace toolkit::qt
