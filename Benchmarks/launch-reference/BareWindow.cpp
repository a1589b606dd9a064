// The yardstick of the launch benchmark: the least Qt Widgets program with a main window, started
// the same way as the application.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("VantraLoom"));
    window.setCentralWidget(new QLabel(QStringLiteral("VantraLoom")));
    window.resize(390, 540);
    window.show();
    return app.exec();
}
