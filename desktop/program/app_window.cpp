#include "desktop/program/app_window.hpp"

#include <QApplication>
#include <QLocale>
#include <QResource>
#include <cstdint>
#include <vector>

#include "desktop/ui/view.hpp"

namespace skyloom {

void apply_application_settings(QApplication& application) {
    toolkit::qt::apply_toolkit_settings(application);
    QGuiApplication::setDesktopFileName(QStringLiteral(SKYLOOM_APP_ID));
}

toolkit::qt::Program<Message> app_program(App& app) {
    return {
        .update =
            [&app](Message message) {
                toolkit::qt::Command command;
                if (auto write = update(app, std::move(message)))
                    command.clipboard_text = write->text;
                return command;
            },
        .view = [&app] { return view(app); },
        .subscription = [&app] { return subscription(app); },
        .tick = Message::Tick{},
    };
}

toolkit::qt::WindowSettings main_window_settings(QIcon icon) {
    return {.title = WINDOW_TITLE, .icon = std::move(icon)};
}

std::expected<toolkit::qt::RgbaImage, std::string> builtin_icon_pixels() {
    const QResource resource(QStringLiteral(":/assets/icon.rgba"));
    constexpr qint64 bytes = qint64{BUILTIN_ICON_SIDE} * BUILTIN_ICON_SIDE * 4;
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression ||
        resource.size() != bytes || !resource.data())
        return std::unexpected("Failed to load icon");
    const auto* first = resource.data();
    return toolkit::qt::RgbaImage{BUILTIN_ICON_SIDE, BUILTIN_ICON_SIDE,
                                  std::vector<std::uint8_t>(first, first + bytes)};
}

std::expected<QIcon, std::string> builtin_icon(
    const std::expected<toolkit::qt::RgbaImage, std::string>& pixels) {
    // Lets a caller pass the decoding result on unchecked; its text comes out unchanged.
    if (!pixels) return std::unexpected(pixels.error());
    auto icon = toolkit::qt::icon_from_rgba(*pixels);
    if (!icon) return std::unexpected("Failed to create icon");
    return *icon;
}

std::expected<QIcon, std::string> load_builtin_icon() {
    return builtin_icon(builtin_icon_pixels());
}

std::vector<std::string> system_ui_languages() {
    std::vector<std::string> languages;
    for (const QString& name : QLocale::system().uiLanguages())
        languages.push_back(name.toStdString());
    return languages;
}

}  // namespace skyloom
