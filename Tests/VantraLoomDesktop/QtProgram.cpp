#include "QtProgram.h"

#include "RealProgram.h"
#include "Support/ChildTestProcess.h"
#include "TitledWindow.h"
#include "XConnection.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace vldtest {
namespace {

const char* title = "vl-qt-program";

// Tells of a widget shown, once.
class ShowWatch : public QObject {
public:
    ShowWatch(QWidget* widget, std::function<void()> shown) : QObject(widget), shown(std::move(shown)) {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            shown();
        }
        return false;
    }

private:
    std::function<void()> shown;
};

} // namespace

const char* QtProgram::role = "qt-program";

QtProgram::QtProgram(const QString& display, const Options& options) {
    if (!folder.isValid()) {
        return;
    }
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        return;
    }
    QFile words(folder.filePath("words"));
    if (!words.open(QIODevice::WriteOnly)) {
        return;
    }
    words.write(options.words.join('\n').toUtf8());
    words.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VL_TEST_CHILD", role);
    environment.insert("VL_QT_FOLDER", folder.path());
    environment.insert("VL_QT_DIALOG_MS", QString::number(options.dialogAfterMs));
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("LANG", "C.UTF-8");
    environment.insert("LC_ALL", "C.UTF-8");
    // libxkbcommon-x11 (under Qt's xcb plugin) reads keymap names with strndup past their end, which
    // the strict string checks of the test command report; the window is only a far end.
    if (environment.contains("ASAN_OPTIONS")) {
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    }
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=QtProgramWindow.Serve"});
    if (!process.waitForStarted(10000)) {
        return;
    }
    // Ready once its field has the program's own focus, and the window is found on the display.
    QByteArray said;
    (void)QTest::qWaitFor(
        [&] {
            said += process.readAllStandardOutput();
            return said.contains("ready\n") || process.state() == QProcess::NotRunning;
        },
        60000);
    if (said.contains("ready\n")) {
        (void)QTest::qWaitFor([&] { return (window = findTitled(x->display(), x->root(), title, 2)) != 0; },
                              20000);
    }
}

QtProgram::~QtProgram() {
    if (process.state() != QProcess::NotRunning) {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

QString QtProgram::read(const QString& name) const {
    QFile file(folder.filePath(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString QtProgram::field() const {
    return read("field");
}

QString QtProgram::dialogField() const {
    return read("dialog");
}

bool QtProgram::fieldHolds(const QString& text, int timeoutMs) const {
    return QTest::qWaitFor([&] { return field() == text; }, timeoutMs);
}

bool QtProgram::listShown() const {
    return read("shown").contains("list");
}

bool QtProgram::menuShown() const {
    return read("shown").contains("menu");
}

bool QtProgram::dialogShown() const {
    return read("shown").contains("dialog");
}

void QtProgram::waitUntilIdle() const {
    (void)waitUntilAsleep(process.processId());
}

void QtProgram::serve() {
    const QString folder = qEnvironmentVariable("VL_QT_FOLDER");
    auto write = [folder](const QString& name, const QString& text) {
        QSaveFile file(folder + '/' + name);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
            file.commit();
        }
    };
    auto mark = [folder](const char* what) {
        QFile file(folder + "/shown");
        if (file.open(QIODevice::Append)) {
            file.write(QByteArray(what) + '\n');
        }
    };
    QWidget window;
    window.setWindowTitle(title);
    window.resize(400, 100);
    auto* column = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    column->addWidget(field);
    write("field", {});
    QObject::connect(field, &QLineEdit::textChanged, [&](const QString& text) { write("field", text); });

    QFile wordFile(folder + "/words");
    QStringList words;
    if (wordFile.open(QIODevice::ReadOnly)) {
        words = QString::fromUtf8(wordFile.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    if (!words.isEmpty()) {
        auto* completer = new QCompleter(words, field);
        field->setCompleter(completer);
        new ShowWatch(completer->popup(), [mark] { mark("list"); });
    }

    auto* menu = new QMenu(&window);
    for (const char* item : {"Alpha", "Beta"}) {
        menu->addAction(item, [field] { field->insert("<menu>"); });
    }
    new ShowWatch(menu, [mark] { mark("menu"); });
    auto* opensMenu = new QShortcut(QKeySequence(Qt::Key_F10), &window);
    QObject::connect(opensMenu, &QShortcut::activated,
                     [&] { menu->popup(window.mapToGlobal(QPoint(20, 20))); });

    const int dialogAfterMs = qEnvironmentVariable("VL_QT_DIALOG_MS", "-1").toInt();
    if (dialogAfterMs >= 0) {
        auto* dialog = new QDialog(&window);
        dialog->setWindowTitle("vl-qt-dialog");
        auto* dialogField = new QLineEdit(dialog);
        (new QVBoxLayout(dialog))->addWidget(dialogField);
        write("dialog", {});
        QObject::connect(dialogField, &QLineEdit::textChanged,
                         [&](const QString& text) { write("dialog", text); });
        new ShowWatch(dialog, [mark] { mark("dialog"); });
        auto opened = std::make_shared<bool>(false);
        QObject::connect(field, &QLineEdit::textChanged, [=] {
            if (!*opened) {
                *opened = true;
                QTimer::singleShot(dialogAfterMs, dialog, [dialog] { dialog->open(); });
            }
        });
    }

    window.show();
    field->setFocus();
    (void)QTest::qWaitForWindowExposed(&window, 30000);
    std::cout << "ready" << std::endl;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QApplication::quit();
        }
    });
    QApplication::exec();
}

} // namespace vldtest

TEST(QtProgramWindow, Serve) {
    if (!vltest::isChild(vldtest::QtProgram::role)) {
        GTEST_SKIP() << "runs only as the Qt program of the helper's text tests";
    }
    vldtest::QtProgram::serve();
}
