#include "desktop/toolkit/qt/qt_settings.hpp"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <algorithm>

namespace toolkit::qt {

void apply_window_settings(QWidget& window, const WindowSettings& settings) {
    window.setWindowTitle(QString::fromStdString(settings.title));
    // The floor the content may raise but never lower (see fit_minimum_to_content).
    window.setProperty(MINIMUM_FLOOR_PROPERTY, QSize(settings.min_width, settings.min_height));
    fit_minimum_to_content(window);
    window.resize(settings.width, settings.height);
    if (!settings.resizable) window.setFixedSize(settings.width, settings.height);
    if (settings.icon) window.setWindowIcon(*settings.icon);
    window.setAttribute(Qt::WA_QuitOnClose, true);
}

void fit_minimum_to_content(QWidget& window) {
    const QSize floor = window.property(MINIMUM_FLOOR_PROPERTY).toSize();
    if (!floor.isValid()) return;
    int needed = 0;
    if (QLayout* layout = window.layout()) {
        layout->activate();
        needed = layout->totalMinimumSize().height();
        if (layout->hasHeightForWidth())
            needed = std::max(needed,
                              layout->totalHeightForWidth(std::max(window.width(), floor.width())));
    }
    // An explicit minimum stops Qt from raising it to what the layout needs, so a screen taller
    // than the floor would be squeezed until its widgets overlap.
    const QSize minimum(floor.width(), std::max(floor.height(), needed));
    if (window.minimumSize() != minimum) window.setMinimumSize(minimum);
}

void prepare_toolkit() {
    QGuiApplication::setDesktopSettingsAware(false);
}

void apply_toolkit_settings(QApplication& application, const ToolkitSettings& settings) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        application.setStyle(fusion);
        // The light theme: white window, black text. Fusion's own window grey would swallow
        // the pale panel fills laid over it.
        QPalette palette = fusion->standardPalette();
        palette.setColor(QPalette::Window, Qt::white);
        palette.setColor(QPalette::WindowText, Qt::black);
        application.setPalette(palette);
    }
    QFont font;
    font.setFamilies(settings.font_families);
    font.setPixelSize(settings.font_pixel_size);
    font.setWeight(QFont::Normal);
    font.setStretch(QFont::Unstretched);
    font.setStyle(QFont::StyleNormal);
    application.setFont(font);
    application.setQuitOnLastWindowClosed(true);
}

std::expected<QIcon, std::string> icon_from_rgba(const RgbaImage& image) {
    const auto expected_size = static_cast<std::size_t>(image.width > 0 ? image.width : 0) *
                               static_cast<std::size_t>(image.height > 0 ? image.height : 0) * 4;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() % 4 != 0 ||
        image.pixels.size() != expected_size) {
        return std::unexpected("the pixel buffer does not hold width x height RGBA pixels");
    }
    const QImage view(image.pixels.data(), image.width, image.height, image.width * 4,
                      QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(view.copy()));
}

}  // namespace toolkit::qt
