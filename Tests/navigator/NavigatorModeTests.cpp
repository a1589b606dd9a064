// The model in navigator mode against the test relay: a row opens in the navigator, switching the
// window mode moves the live sessions out of their windows into the navigator and back without
// reconnecting, and removing a profile closes its sessions there.
#include "RelayModelOptions.h"
#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "Support/WindowManager.h"
#include "Support/X11Windows.h"
#include "app/ApplicationCommands.h"
#include "app/ControlCenterModel.h"
#include "app/VantraLoomControlCenterApp.h"
#include "navigator/ControlCenterView.h"
#include "navigator/MacSessionCreation.h"
#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionWindowMode.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "settings/ConnectionsPage.h"
#include "settings/EqualSegments.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWindowController.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <memory>

#include <X11/keysym.h>
#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ControlCenterModel;
using vl::SessionNavigatorWindow;
using vl::TerminalSessionController;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using V = vl::MessagePackValue;

namespace {

constexpr int deadline = 60000;

V str(const QString& text) {
    return V::fromString(text);
}

// Connections at the relay that attached a session, by session id.
QStringList attachedSessions(TestRelayServer& server) {
    QStringList ids;
    for (int i = 0; i < server.connectionCount(); ++i)
        for (const V::Map& attach : server.connection(i)->controls("attach"))
            ids << *attach.value("sessionId").asString();
    return ids;
}

const AgentRecord* listed(const ControlCenterModel& model, const QString& id) {
    for (const AgentRecord& agent : model.agents())
        if (agent.sessionId == id)
            return &agent;
    return nullptr;
}

// Two sessions, "7" and "8", that attach and print a line.
void serveTwoSessions(TestRelayServer& server) {
    server.setSecret("pw");
    V::Array sessions;
    for (const auto& [id, status, name] :
         {std::tuple{"7", "approval", "Fix the build"}, std::tuple{"8", "working", "Write docs"}})
        sessions.append(V::fromMap({{"sessionId", str(id)},
                                    {"command", str("zsh")},
                                    {"status", str(status)},
                                    {"name", str(name)},
                                    {"workspace", str("/src/loom")},
                                    {"preview", str("last output line")}}));
    server.answer("session_list", {{"t", str("session_list_result")}, {"sessions", V::fromArray(sessions)}});
    server.on("attach", [](TestRelayConnection& connection, const V::Map& request) {
        const int sid = *request.value("sessionId").asString() == "7" ? 7 : 8;
        connection.sendControl(
            {{"t", str("attach_ok")}, {"sessionId", request.value("sessionId")}, {"sid", V::fromInt(sid)}});
        connection.sendPTYOutput(sid, "output of session " + QByteArray::number(sid) + "\r\n");
    });
}

// What the Host received as terminal input for the numeric session `sid`, on every connection.
QByteArray typedInto(TestRelayServer& server, int sid) {
    QByteArray typed;
    for (int i = 0; i < server.connectionCount(); ++i)
        for (const TestRelayConnection::Frame& frame : server.connection(i)->received())
            if (frame.kind == TestRelayConnection::Frame::Kind::ptyInput && frame.sid == sid)
                typed += frame.data;
    return typed;
}

// Whether what the display shows in `rect` holds light pixels: the terminal's text and its status
// do; a window that shows nothing of its session is one flat dark surface.
bool showsLightPixels(const vltest::X11Windows& display, const QRect& rect) {
    const QImage shown = display.grab(rect);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (qGray(shown.pixel(x, y)) > 160)
                return true;
    return false;
}

// The settings page that holds 会话窗口, wired to the model as the application wires it.
std::unique_ptr<vl::ConnectionsPage> settingsPage(ControlCenterModel& model, vl::UserDefaults& defaults) {
    vl::ConnectionsPage::Options options;
    options.defaults = &defaults;
    options.applySessionWindowMode = [&model] { model.applySessionWindowMode(); };
    return std::make_unique<vl::ConnectionsPage>(model, std::move(options));
}

} // namespace

TEST(NavigatorMode, RowsOpenInTheNavigatorAndModeSwitchesMoveLiveSessions) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "navigator");
    TestRelayServer server;
    serveTwoSessions(server);
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    profile.hostID = "studio";
    profile.hostName = "Studio";

    ControlCenterModel::Options options = relayModelOptions(folder, defaults, profile);
    QStringList alerts;
    options.presentAlert = [&alerts](const QString& text, const QString& detail) {
        alerts << text + ": " + detail;
    };
    ControlCenterModel model(std::move(options));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.state() == ControlCenterModel::LoadState::ready() && model.agents().size() == 2; },
        deadline));
    const AgentRecord seven = *listed(model, "7");
    const AgentRecord eight = *listed(model, "8");
    const QString key7 = vl::UUIDText::string(profile.profileID) + ":7";
    const QString key8 = vl::UUIDText::string(profile.profileID) + ":8";

    // The main window's sessions button shows the navigator in navigator mode (made on first use).
    vl::ControlCenterView view(&model);
    EXPECT_EQ(view.navigatorButton()->toolTip(), "打开会话导航窗口");
    EXPECT_EQ(model.sessionNavigator(), nullptr);
    view.navigatorButton()->click();
    SessionNavigatorWindow* navigator = model.sessionNavigator();
    ASSERT_NE(navigator, nullptr);
    EXPECT_TRUE(navigator->isVisible());

    // A row opens in the navigator, not in a window of its own; opening it again reveals it.
    model.open(seven, model.activeProfile(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TerminalSessionController* visible = navigator->controller().visibleSession();
            return visible && visible->agent().sessionId == "7" &&
                   attachedSessions(server) == QStringList{"7"};
        },
        deadline))
        << alerts.join("\n").toStdString();
    EXPECT_TRUE(model.terminals().isEmpty());
    TerminalSessionController* liveSeven = navigator->controller().visibleSession();
    model.open(seven, model.activeProfile(), std::nullopt);
    QTest::qWait(100);
    EXPECT_EQ(navigator->controller().visibleSession(), liveSeven);
    EXPECT_EQ(model.sessionNavigator(), navigator);
    vltest::saveSnapshot(*navigator, "navigator-opened-from-app");
    vltest::saveSnapshot(view, "main-window-navigator-mode");

    // To standalone: the visible session moves into a window of its own, still attached.
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "standalone");
    EXPECT_EQ(view.navigatorButton()->toolTip(), "Open Sessions window");
    model.applySessionWindowMode();
    ASSERT_TRUE(model.terminals().contains(key7));
    EXPECT_EQ(model.terminals().value(key7)->session(), liveSeven);
    EXPECT_FALSE(navigator->isVisible());
    EXPECT_TRUE(navigator->liveSessions().empty());

    // A second row in standalone mode gets its own window.
    model.open(eight, model.activeProfile(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().contains(key8); }, deadline));
    ASSERT_TRUE(QTest::qWaitFor([&] { return attachedSessions(server).size() == 2; }, deadline));
    TerminalSessionController* liveEight = model.terminals().value(key8)->session();

    // To navigator: both windows' sessions move in; the front-most window's becomes the visible one.
    QApplication::setActiveWindow(model.terminals().value(key8));
    QApplication::setActiveWindow(model.terminals().value(key7));
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "navigator");
    model.applySessionWindowMode();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().isEmpty(); }, deadline));
    EXPECT_EQ(model.sessionNavigator(), navigator);
    EXPECT_TRUE(navigator->isVisible());
    EXPECT_EQ(navigator->controller().visibleSession(), liveSeven);
    ASSERT_EQ(navigator->liveSessions().size(), 2u);
    EXPECT_TRUE(std::any_of(navigator->liveSessions().begin(), navigator->liveSessions().end(),
                            [&](const auto& session) { return session.get() == liveEight; }));
    // Nothing reconnected on the way.
    QTest::qWait(100);
    EXPECT_EQ(attachedSessions(server).size(), 2);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("\n").toStdString();
    vltest::saveSnapshot(*navigator, "navigator-after-mode-switch");

    // Removing the profile closes its sessions in the navigator.
    model.removeProfile(profile.profileID);
    EXPECT_TRUE(navigator->liveSessions().empty());
    model.disconnectTerminals();
}

TEST(NavigatorMode, SwitchesWithNothingToMoveMakeNoWindow) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    ControlCenterModel::Options options;
    options.contextPath = folder.filePath("context.json");
    options.profiles = QList<ConnectionSettings>();
    options.defaults = &defaults;
    ControlCenterModel model(std::move(options));

    model.applySessionWindowMode();
    EXPECT_EQ(model.sessionNavigator(), nullptr);
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "navigator");
    model.applySessionWindowMode();
    EXPECT_EQ(model.sessionNavigator(), nullptr);

    // A navigator that shows nothing leaves no window behind when switching back.
    model.showSessionNavigator();
    ASSERT_NE(model.sessionNavigator(), nullptr);
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "standalone");
    model.applySessionWindowMode();
    EXPECT_FALSE(model.sessionNavigator()->isVisible());
    EXPECT_TRUE(model.terminals().isEmpty());
}

TEST(NavigatorMode, ASessionMadeWhileTheModeChangesGoesToTheNavigator) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    TestRelayServer server;
    serveTwoSessions(server);
    const ConnectionSettings profile = server.profile(ConnectionMode::direct);
    ControlCenterModel model(relayModelOptions(folder, defaults, profile));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.agents().size() == 2; }, deadline));

    // Requested in a standalone window, switched before it was made: it is shown in the navigator.
    model.open(*listed(model, "8"), model.activeProfile(), std::nullopt);
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "navigator");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const SessionNavigatorWindow* navigator = model.sessionNavigator();
            return navigator && navigator->controller().visibleSession() &&
                   navigator->controller().visibleSession()->agent().sessionId == "8";
        },
        deadline));
    EXPECT_TRUE(model.terminals().isEmpty());
    EXPECT_TRUE(model.openingSessions().isEmpty());
    model.disconnectTerminals();
}

// The user switches 会话窗口 in the settings back and forth while a session is open: wherever the
// session lands, its window shows its live terminal and the keys typed into it reach the Host.
// Real windows on an X display, what the display shows, and keys pressed through XTest.
TEST(NavigatorModeOnDisplay, ASessionMovedByTheSettingsShowsItsTerminalAndTakesKeys) {
    if (!vltest::isChild("mode-switch-on-display"))
        GTEST_SKIP() << "runs only as the child process of NavigatorMode.ASessionMovedByTheSettings…";
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    defaults.setValue(vl::SessionWindowMode::defaultsKey, "navigator");
    TestRelayServer server;
    serveTwoSessions(server);
    const ConnectionSettings profile = server.profile(ConnectionMode::direct);
    ControlCenterModel model(relayModelOptions(folder, defaults, profile));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.agents().size() == 2; }, deadline));
    const QString key7 = vl::UUIDText::string(profile.profileID) + ":7";

    // The settings page whose 会话窗口 segments the user clicks.
    const auto page = settingsPage(model, defaults);
    auto* modes = page->findChild<vl::EqualSegments*>("session-window-mode");
    ASSERT_NE(modes, nullptr);
    ASSERT_EQ(modes->segment(0)->text(), "独立窗口");
    ASSERT_EQ(modes->segment(1)->text(), "按目录导航");

    model.showSessionNavigator();
    model.open(*listed(model, "7"), model.activeProfile(), std::nullopt);
    SessionNavigatorWindow* navigator = model.sessionNavigator();
    ASSERT_NE(navigator, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TerminalSessionController* visible = navigator->controller().visibleSession();
            return visible && visible->sid() == 7;
        },
        deadline));
    TerminalSessionController* session = navigator->controller().visibleSession();

    // The window holding the session is on the display with the keyboard, shows the terminal, and
    // a key pressed there reaches the Host.
    int typed = 0;
    const auto showsTheLiveTerminal = [&](QWidget& window, const char* where) {
        SCOPED_TRACE(where);
        const std::optional<QRect> frame = display.waitForWindow(window.windowTitle(), deadline, true);
        ASSERT_TRUE(frame) << "the window holding the session never had the keyboard";
        EXPECT_TRUE(session->terminal()->isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return showsLightPixels(display, *frame); }, deadline))
            << "the window shows nothing of its session";
        const unsigned long key = XK_a + typed++;
        ASSERT_TRUE(display.pressKey(key));
        const QByteArray expected(1, char('a' + typed - 1));
        EXPECT_TRUE(QTest::qWaitFor([&] { return typedInto(server, 7).endsWith(expected); }, deadline))
            << "the Host received " << typedInto(server, 7).toStdString();
    };
    showsTheLiveTerminal(*navigator, "in the navigator");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round trip " + std::to_string(round));
        modes->segment(0)->click();
        ASSERT_TRUE(model.terminals().contains(key7));
        QWidget* window = model.terminals().value(key7);
        EXPECT_EQ(model.terminals().value(key7)->session(), session);
        showsTheLiveTerminal(*window, "in its own window");
        if (round == 1)
            vltest::saveSnapshot(*window, "terminal-window-after-leaving-navigator");

        modes->segment(1)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().isEmpty(); }, deadline));
        ASSERT_EQ(navigator->controller().visibleSession(), session);
        showsTheLiveTerminal(*navigator, "back in the navigator");
    }
    // Nothing reconnected on the way.
    EXPECT_EQ(attachedSessions(server), QStringList{"7"});
    model.disconnectTerminals();
}

TEST(NavigatorMode, ASessionMovedByTheSettingsShowsItsTerminalAndTakesKeys) {
    const auto child = vltest::runChildTestOnOwnDisplay(
        "NavigatorModeOnDisplay.ASessionMovedByTheSettingsShowsItsTerminalAndTakesKeys",
        "mode-switch-on-display");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// Separate windows: the user asks for a new conversation in a session's window (Ctrl+Shift+N, the
// terminal keeps Ctrl+N), and while choosing an agent that window goes: the mode switch moves its
// session to the navigator, or its profile's settings changed, or its profile was removed (the new
// conversation is then on another Host). The new-conversation window and its Host connection stay
// until the user closes that window.
TEST(NavigatorMode, TheNewConversationWindowOutlivesTheWindowItWasOpenedFrom) {
    enum class Trigger { modeSwitch, settingsChanged, profileRemoved };
    for (const auto& [trigger, name] : {std::pair{Trigger::modeSwitch, "mode switched to the navigator"},
                                        std::pair{Trigger::settingsChanged, "profile's settings changed"},
                                        std::pair{Trigger::profileRemoved, "profile removed"}}) {
        SCOPED_TRACE(name);
        QTemporaryDir folder;
        vl::UserDefaults defaults(folder.filePath("defaults.ini"));
        defaults.setValue("agentNotificationsEnabled", false);
        TestRelayServer server;
        serveTwoSessions(server);
        server.answer("config_get",
                      {{"t", str("config_info")}, {"agents", V::fromMap({{"codex", V::fromMap({})}})}});
        ConnectionSettings studio = server.profile(ConnectionMode::direct);
        studio.hostID = "studio";
        studio.hostName = "Studio";
        ConnectionSettings lab = server.profile(ConnectionMode::direct);
        lab.hostID = "lab";
        lab.hostName = "Lab";
        ControlCenterModel::Options options = relayModelOptions(folder, defaults, studio);
        options.loadConnections = [studio, lab] { return QList<ConnectionSettings>{studio, lab}; };
        ControlCenterModel model(std::move(options));
        vl::ApplicationCommands commands(vl::VantraLoomControlCenterApp::handlers(model, [] {}));
        commands.attachToEveryWindow();
        const auto page = settingsPage(model, defaults);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return model.profiles().size() == 2 && model.agents().size() == 2; }, deadline));

        const QString key7 = vl::UUIDText::string(studio.profileID) + ":7";
        model.open(*listed(model, "7"), model.activeProfile(), std::nullopt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().contains(key7); }, deadline));
        QPointer<QWidget> opener = model.terminals().value(key7);
        if (trigger == Trigger::profileRemoved) {
            model.selectProfile(lab.profileID);
            ASSERT_TRUE(QTest::qWaitFor([&] { return model.activeProfileID() == lab.profileID; }, deadline));
        }
        opener->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(opener.data(), deadline));
        QTest::keyClick(opener.data(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.sessionCreator() != nullptr; }, deadline));
        vl::MacSessionCreation* creator = model.sessionCreator();
        QPointer<QWidget> window;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "new-session" && widget->isVisible())
                window = widget;
        ASSERT_TRUE(window);
        EXPECT_EQ(vl::ControlCenterView::newSessionOpener(), opener.data());
        EXPECT_EQ(window->windowHandle()->transientParent(), opener->windowHandle());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return creator->phase() == vl::MacSessionCreation::Phase::choosing; }, deadline));
        TestRelayConnection* host = nullptr;
        for (int i = 0; i < server.connectionCount(); ++i)
            if (!server.connection(i)->controls("config_get").isEmpty())
                host = server.connection(i);
        ASSERT_NE(host, nullptr);

        switch (trigger) {
        case Trigger::modeSwitch:
            page->findChild<vl::EqualSegments*>("session-window-mode")->segment(1)->click();
            break;
        case Trigger::settingsChanged: {
            ConnectionSettings renamed = studio;
            renamed.hostName = "Studio 2";
            model.saveProfile(renamed, false);
            model.open(*listed(model, "7"), renamed, std::nullopt);
            break;
        }
        case Trigger::profileRemoved:
            model.removeProfile(studio.profileID);
            break;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !opener; }, deadline)) << "the opener never went";
        QApplication::processEvents();
        ASSERT_TRUE(window) << "the new-conversation window went with the window it was opened from";
        EXPECT_TRUE(window->isVisible());
        // It stands over the window its opener's session went to, or none.
        QWidget* const over = trigger == Trigger::modeSwitch ? model.sessionNavigator() : nullptr;
        EXPECT_EQ(vl::ControlCenterView::newSessionOpener(), over);
        EXPECT_EQ(window->windowHandle()->transientParent(), over ? over->windowHandle() : nullptr);
        ASSERT_EQ(model.sessionCreator(), creator);
        EXPECT_EQ(creator->phase(), vl::MacSessionCreation::Phase::choosing);
        EXPECT_TRUE(host->isConnected());

        // Closed by the user, it gives its Host connection up.
        window->close();
        EXPECT_TRUE(host->waitForDisconnected(deadline));
        model.disconnectTerminals();
    }
}

// Separate windows on a desktop with a window manager: the new-conversation window asked for in a
// session's window stands over that window (the window manager is told so), and when 会话窗口 →
// 按目录导航 moves the session into the navigator, which comes to the front with the keyboard, the
// new-conversation window stands over the navigator: still on top, and kept there when the user
// brings the navigator forward again.
TEST(NavigatorModeOnDisplay, TheNewConversationWindowStaysAboveTheWindowOfItsSession) {
    if (!vltest::isChild("new-conversation-on-display"))
        GTEST_SKIP() << "runs only as the child process of NavigatorMode.TheNewConversationWindowStaysAbove…";
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    vltest::WindowManager manager;
    ASSERT_TRUE(manager.start());
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    TestRelayServer server;
    serveTwoSessions(server);
    server.answer("config_get",
                  {{"t", str("config_info")}, {"agents", V::fromMap({{"codex", V::fromMap({})}})}});
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    profile.hostID = "studio";
    profile.hostName = "Studio";
    ControlCenterModel model(relayModelOptions(folder, defaults, profile));
    vl::ApplicationCommands commands(vl::VantraLoomControlCenterApp::handlers(model, [] {}));
    commands.attachToEveryWindow();
    const auto page = settingsPage(model, defaults);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.agents().size() == 2; }, deadline));

    const QString key7 = vl::UUIDText::string(profile.profileID) + ":7";
    model.open(*listed(model, "7"), model.activeProfile(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().contains(key7); }, deadline));
    QPointer<QWidget> opener = model.terminals().value(key7);
    const unsigned long openerId = opener->winId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.activeWindow() == openerId; }, deadline));
    ASSERT_TRUE(display.pressKeys({XK_Control_L, XK_Shift_L, XK_N}));
    QPointer<QWidget> window;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->objectName() == "new-session" && widget->isVisible())
                    window = widget;
            return window != nullptr;
        },
        deadline));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.sessionCreator()->phase() == vl::MacSessionCreation::Phase::choosing; },
        deadline));
    const unsigned long windowId = window->winId();
    const auto stacking = [&](unsigned long id) { return display.stackingOrder().indexOf(id); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return display.transientFor(windowId) == openerId; }, deadline))
        << "the window manager is not told what it stands over";
    EXPECT_TRUE(QTest::qWaitFor([&] { return display.activeWindow() == windowId; }, deadline));
    EXPECT_GT(stacking(windowId), stacking(openerId));

    page->findChild<vl::EqualSegments*>("session-window-mode")->segment(1)->click();
    SessionNavigatorWindow* navigator = model.sessionNavigator();
    ASSERT_NE(navigator, nullptr);
    const unsigned long navigatorId = navigator->winId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.activeWindow() == navigatorId; }, deadline))
        << "the navigator never came to the front";
    ASSERT_TRUE(window);
    EXPECT_EQ(vl::ControlCenterView::newSessionOpener(), navigator);
    EXPECT_EQ(display.transientFor(windowId), navigatorId);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stacking(windowId) > stacking(navigatorId); }, deadline))
        << "the new-conversation window went behind the navigator";
    vltest::saveSnapshot(display.grab(display.screen()), "new-conversation-over-navigator");
    vltest::saveSnapshot(*window, "new-conversation-window");

    // The user goes to the new-conversation window and back to the navigator, as from a taskbar.
    display.activate(windowId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.activeWindow() == windowId; }, deadline));
    display.activate(navigatorId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display.activeWindow() == navigatorId; }, deadline));
    EXPECT_GT(stacking(windowId), stacking(navigatorId)) << "the navigator came forward over it";

    window->close();
    model.disconnectTerminals();
}

TEST(NavigatorMode, TheNewConversationWindowStaysAboveTheWindowOfItsSession) {
    const auto child = vltest::runChildTestOnOwnDisplay(
        "NavigatorModeOnDisplay.TheNewConversationWindowStaysAboveTheWindowOfItsSession",
        "new-conversation-on-display");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}
