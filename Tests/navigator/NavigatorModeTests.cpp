// The model in navigator mode against the test relay: a row opens in the navigator, switching the
// window mode moves the live sessions out of their windows into the navigator and back without
// reconnecting, and removing a profile closes its sessions there.
#include "RelayModelOptions.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "app/ControlCenterModel.h"
#include "navigator/ControlCenterView.h"
#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionWindowMode.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWindowController.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>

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
