// The peer of bench/startup.sh: the least a Qt Widgets program does to show a 560 x 320 window
// with one label, so the difference to skyloom is what our own start-up adds.

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Confirm your server to get started"), &window));
    window.resize(560, 320);
    window.show();
    return application.exec();
}
