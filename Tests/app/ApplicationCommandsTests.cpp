// The one table of application commands that every window carries: a key acts on the window it
// was pressed in, inside a terminal view the program keeps its plain Ctrl keys while the
// application's keys never reach it, and the tray's menu-bar extra.
#include "ModelFixture.h"
#include "Support/Snapshot.h"
#include "app/ApplicationCommands.h"
#include "app/MenuBarExtra.h"
#include "platform/terminal/TerminalView.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using vl::ApplicationCommands;
using Command = vl::ApplicationCommands::Command;

namespace {

// A window that answers the session commands, as terminal windows and the navigator do.
class SessionWindow : public QWidget {
    Q_OBJECT
public:
    QStringList received;
    Q_INVOKABLE void showTerminalForSession() { received << "terminal"; }
    Q_INVOKABLE void showChatForSession() { received << "chat"; }
    Q_INVOKABLE void showChangesForSession() { received << "changes"; }
    Q_INVOKABLE void selectNextSession() { received << "next"; }
    Q_INVOKABLE void selectPreviousSession() { received << "previous"; }
};

// The application's own commands, recorded with the window they came from.
struct Recorder {
    QStringList calls;
    QList<QWidget*> newSessionWindows;

    ApplicationCommands::Handlers handlers() {
        ApplicationCommands::Handlers handlers;
        handlers.newSession = [this](QWidget* window) {
            calls << "new";
            newSessionWindows << window;
        };
        handlers.openSettings = [this] { calls << "settings"; };
        handlers.openDesktop = [this] { calls << "desktop"; };
        handlers.quit = [this] { calls << "quit"; };
        return handlers;
    }
};

void activate(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

} // namespace

TEST(ApplicationCommands, EveryWindowCarriesTheTableAndAKeyActsOnTheWindowItWasPressedIn) {
    Recorder recorder;
    ApplicationCommands commands(recorder.handlers());
    commands.attachToEveryWindow();
    SessionWindow first;
    SessionWindow second;
    QWidget files; // a window that answers no session command, as the files window
    for (QWidget* window : {static_cast<QWidget*>(&first), static_cast<QWidget*>(&second), &files}) {
        window->show();
        for (const ApplicationCommands::Entry& entry : ApplicationCommands::table()) {
            QAction* action = ApplicationCommands::action(window, entry.command);
            ASSERT_NE(action, nullptr) << entry.title.toStdString();
            EXPECT_EQ(action->shortcuts(), entry.keys) << entry.title.toStdString();
        }
    }
    // Dialogs and other transient windows carry nothing.
    QDialog dialog;
    dialog.show();
    EXPECT_EQ(ApplicationCommands::action(&dialog, Command::quit), nullptr);
    dialog.hide();

    activate(second);
    QTest::keyClick(&second, Qt::Key_Down, Qt::ControlModifier | Qt::AltModifier);
    QTest::keyClick(&second, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(second.received, (QStringList{"next", "chat"}));
    EXPECT_TRUE(first.received.isEmpty());

    // A window that does not answer a session command changes nothing, anywhere.
    activate(files);
    QTest::keyClick(&files, Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&files, Qt::Key_Up, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(second.received, (QStringList{"next", "chat"}));
    EXPECT_TRUE(first.received.isEmpty());
    EXPECT_TRUE(recorder.calls.isEmpty());

    // Outside terminal views the plain keys of new conversation, settings and quit work, and a new
    // conversation opens over the window it was asked from.
    QTest::keyClick(&files, Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(&files, Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(&files, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&files, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.calls.size() == 4; }));
    EXPECT_EQ(QSet<QString>(recorder.calls.begin(), recorder.calls.end()),
              (QSet<QString>{"new", "settings", "desktop", "quit"}));
    EXPECT_EQ(recorder.newSessionWindows, QList<QWidget*>{&files});
}

// Inside a terminal view the program keeps its plain Ctrl keys; the application's keys there
// (Ctrl+Shift and Ctrl+Alt) act on the window, and the program gets no byte for them.
TEST(ApplicationCommands, InsideATerminalViewAKeyGoesToTheApplicationOrToTheProgramNeverBoth) {
    Recorder recorder;
    ApplicationCommands commands(recorder.handlers());
    commands.attachToEveryWindow();
    SessionWindow window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new vl::TerminalView;
    layout->addWidget(view);
    QByteArray bytes;
    view->setSendHandler([&bytes](const QByteArray& data) { bytes += data; });
    window.resize(400, 300);
    activate(window);
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }));

    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* handledAs; // empty: the program's
        QByteArray program;
    } cases[] = {
        {"Ctrl+Shift+T", Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier, "terminal", {}},
        {"Ctrl+Shift+D", Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier, "chat", {}},
        {"Ctrl+Shift+G", Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier, "changes", {}},
        {"Ctrl+Alt+Down", Qt::Key_Down, Qt::ControlModifier | Qt::AltModifier, "next", {}},
        {"Ctrl+Alt+Up", Qt::Key_Up, Qt::ControlModifier | Qt::AltModifier, "previous", {}},
        {"Ctrl+Shift+N", Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, "new", {}},
        {"Ctrl+Shift+,", Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier, "settings", {}},
        {"Ctrl+Shift+R", Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier, "desktop", {}},
        {"Ctrl+Shift+Q", Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier, "quit", {}},
        {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "", "\x03"},
        {"Ctrl+D", Qt::Key_D, Qt::ControlModifier, "", "\x04"},
        {"Ctrl+N", Qt::Key_N, Qt::ControlModifier, "", "\x0e"},
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, "", "\x11"},
        // A Ctrl+Shift key the application does not use is still the program's.
        {"Ctrl+Shift+X", Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier, "", "\x18"},
    };
    for (const auto& c : cases) {
        bytes.clear();
        window.received.clear();
        recorder.calls.clear();
        QTest::keyClick(view, c.key, c.modifiers);
        if (*c.handledAs) {
            // A new conversation opens once the key event is over.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !(window.received + recorder.calls).isEmpty(); }))
                << c.name;
        }
        const QStringList handled = window.received + recorder.calls;
        EXPECT_EQ(handled, *c.handledAs ? QStringList{c.handledAs} : QStringList{}) << c.name;
        EXPECT_EQ(bytes.toHex().toStdString(), c.program.toHex().toStdString()) << c.name;
    }
}

// The menus act on the window that was active when they opened, not on the menu's own window.
TEST(ApplicationCommands, AMenuActsOnTheWindowThatWasActiveBeforeItOpened) {
    Recorder recorder;
    ApplicationCommands commands(recorder.handlers());
    SessionWindow main;
    SessionWindow session;
    QMenu menu;
    commands.addToMenu(&menu, &main, {Command::showChat, Command::nextSession});
    EXPECT_EQ(menu.actions(), (QList<QAction*>{ApplicationCommands::action(&main, Command::showChat),
                                               ApplicationCommands::action(&main, Command::nextSession)}));
    activate(session);
    emit menu.aboutToShow();
    emit menu.aboutToHide();
    menu.actions().first()->trigger();
    EXPECT_EQ(session.received, QStringList{"chat"});
    EXPECT_TRUE(main.received.isEmpty());
    // Once the menu is gone (its closing is handled after the chosen item), the action keeps to
    // its own window again.
    QCoreApplication::processEvents();
    menu.actions().last()->trigger();
    EXPECT_EQ(main.received, QStringList{"next"});
    EXPECT_EQ(session.received, QStringList{"chat"});
}

TEST(MenuBarExtra, ItsMenuOpensCreatesSetsAndQuitsAndTheClickRestoresTheMainWindow) {
    ModelFixture fixture;
    vl::ControlCenterModel::Options options = fixture.options();
    options.startServices = false;
    options.profiles = QList<vl::ConnectionSettings>();
    vl::ControlCenterModel model(std::move(options));
    QWidget mainWindow;
    QStringList calls;
    vl::MenuBarExtra extra(model, mainWindow,
                           {[&] { calls << "new"; }, [&] { calls << "settings"; }, [&] { calls << "quit"; }});
    QStringList titles;
    for (QAction* action : extra.menu().actions()) {
        if (!action->isSeparator()) {
            titles << action->text();
            EXPECT_TRUE(action->shortcuts().isEmpty()) << action->text().toStdString();
        }
    }
    EXPECT_EQ(titles, (QStringList{"打开 VantraLoom", "新建对话…", "设置…", "退出 VantraLoom"}));
    EXPECT_EQ(extra.trayIcon().contextMenu(), &extra.menu());
    EXPECT_EQ(extra.trayIcon().toolTip(), model.menuTitle());

    // A click on the icon brings back a minimised main window.
    mainWindow.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindow.isMinimized(); }));
    emit extra.trayIcon().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow));
    EXPECT_FALSE(mainWindow.isMinimized());
    EXPECT_TRUE(mainWindow.isVisible());

    for (QAction* action : extra.menu().actions()) {
        if (action->text() != "打开 VantraLoom") {
            action->trigger();
        }
    }
    EXPECT_EQ(calls, (QStringList{"new", "settings", "quit"}));

    // Without a tray (this test's display has none) closing the last window ends the application.
    calls.clear();
    extra.start();
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    QApplication::setQuitOnLastWindowClosed(true);
    EXPECT_FALSE(extra.trayIcon().isVisible());
    extra.lastWindowClosed();
    EXPECT_EQ(calls, QStringList{"quit"});
}

// The icon shows its symbol in the text colour with an outline in the window colour, so it stands
// out on light and dark panels alike.
TEST(MenuBarExtra, TheIconStandsOutOnLightAndDarkPanels) {
    // For the eye: the icon of a light and of a dark desktop, each on a light and on a dark panel.
    QWidget panels;
    auto* grid = new QGridLayout(&panels);
    grid->setSpacing(0);
    for (const bool dark : {false, true}) {
        QPalette palette;
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
        const QImage image = vl::MenuBarExtra::icon("point.3.connected.trianglepath.dotted", palette)
                                 .pixmap(22, 22)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        int light = 0, darkPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) < 250) {
                    continue;
                }
                if (qGray(pixel) > 200) {
                    ++light;
                } else if (qGray(pixel) < 60) {
                    ++darkPixels;
                }
            }
        }
        EXPECT_GT(light, 4) << (dark ? "dark" : "light");
        EXPECT_GT(darkPixels, 4) << (dark ? "dark" : "light");
        for (const QColor panel : {QColor(246, 246, 246), QColor(36, 36, 36)}) {
            auto* cell = new QLabel;
            cell->setAutoFillBackground(true);
            QPalette background = cell->palette();
            background.setColor(QPalette::Window, panel);
            cell->setPalette(background);
            cell->setAlignment(Qt::AlignCenter);
            cell->setFixedSize(48, 32);
            cell->setPixmap(vl::MenuBarExtra::icon("exclamationmark.circle.fill", palette).pixmap(22, 22));
            grid->addWidget(cell, dark ? 1 : 0, panel.lightness() > 128 ? 0 : 1);
        }
    }
    vltest::saveSnapshot(panels, "tray-icon-light-and-dark-panels");
}

#include "ApplicationCommandsTests.moc"
