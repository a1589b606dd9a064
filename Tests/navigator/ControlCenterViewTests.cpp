// The main window over a model with services on, against the test relay: the agent list, the Host
// tabs, the panels, and a row that opens a terminal window attached to its session.
#include "RelayModelOptions.h"
#include "Support/ClosedPort.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "Support/WholeText.h"
#include "app/ControlCenterModel.h"
#include "desktop/MacRemoteDesktopWindow.h"
#include "desktop/RemoteDesktopWindows.h"
#include "navigator/AgentListView.h"
#include "navigator/ControlCenterView.h"
#include "navigator/MacSessionCreation.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalWindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ControlCenterModel;
using vl::ControlCenterView;
using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using V = vl::MessagePackValue;

namespace {

constexpr int deadline = 60000;

V str(const QString& text) {
    return V::fromString(text);
}

AgentRecord agent(const QString& status) {
    AgentRecord record;
    record.sessionId = status;
    record.source = "pty";
    record.status = status;
    return record;
}

QStringList labelTexts(const QWidget* root) {
    QStringList texts;
    for (const QLabel* label : root->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

// The tooltip a list shows at a point of its viewport.
QString toolTipAt(QAbstractItemView* view, const QPoint& position) {
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, position, view->viewport()->mapToGlobal(position));
    QApplication::sendEvent(view->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

QAbstractButton* buttonWithText(const QWidget* root, const QString& text) {
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

} // namespace

TEST(ControlCenterView, StatusLine) {
    EXPECT_EQ(ControlCenterView::statusLine({agent("approval"), agent("Waiting"), agent("working")}),
              "2 need attention · 1 working");
    EXPECT_EQ(ControlCenterView::statusLine({agent("running"), agent("done")}),
              "1 working · nothing blocked");
    EXPECT_EQ(ControlCenterView::statusLine({agent("done")}), "All caught up");
    EXPECT_EQ(ControlCenterView::statusLine({}), "All caught up");
}

TEST(ControlCenterView, ListsTheRelaysAgentsAndOpensARowAsAnAttachedTerminalWindow) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    TestRelayServer server;
    server.setSecret("pw");
    V::Array sessions;
    for (const auto& [id, status, name] :
         {std::tuple{"7", "approval", "Fix the build"}, std::tuple{"8", "working", "Write docs"}})
        sessions.append(V::fromMap({{"sessionId", str(id)},
                                    {"command", str("zsh")},
                                    {"status", str(status)},
                                    {"name", str(name)},
                                    {"preview", str("last output line")}}));
    server.answer("session_list", {{"t", str("session_list_result")}, {"sessions", V::fromArray(sessions)}});
    server.on("attach", [](TestRelayConnection& connection, const vl::MessagePackValue::Map& request) {
        connection.sendControl(
            {{"t", str("attach_ok")}, {"sessionId", request.value("sessionId")}, {"sid", V::fromInt(7)}});
    });
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    profile.hostID = "studio";
    profile.hostName = "Studio";
    ControlCenterModel::Options options = relayModelOptions(folder, defaults, profile);
    QStringList alerts;
    options.presentAlert = [&alerts](const QString& text, const QString& detail) {
        alerts << text + ": " + detail;
    };
    ControlCenterModel model(std::move(options));

    ControlCenterView view(&model);
    view.show();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return model.state() == ControlCenterModel::LoadState::ready(); }, deadline));
    QApplication::processEvents();
    vltest::saveSnapshot(view, "main-window-relay");

    const QStringList texts = labelTexts(&view);
    EXPECT_TRUE(texts.contains("1 need attention · 1 working")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("已连接 · Studio"));
    vl::AgentListView* list = view.agentList();
    ASSERT_EQ(view.currentContent(), list);
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(list->shownName(0), "Fix the build");
    EXPECT_EQ(list->shownSummary(0), QStringList{"last output line"});
    QAbstractButton* hostTab = buttonWithText(&view, "Studio");
    ASSERT_NE(hostTab, nullptr);

    // The desktop button opens the selected Host's viewer, once per profile.
    QToolButton* desktop = nullptr;
    for (QToolButton* button : view.findChildren<QToolButton*>())
        if (button->toolTip() == "打开当前 Host 的远程桌面")
            desktop = button;
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(desktop->isEnabled());
    desktop->click();
    desktop->click();
    ASSERT_EQ(model.desktops().count(), 1);
    model.desktops().window(profile.profileID)->close();
    EXPECT_EQ(model.desktops().count(), 0);
    EXPECT_TRUE(hostTab->isChecked());
    EXPECT_FALSE(buttonWithText(&view, "本机")->isChecked());

    // The copy button puts exactly the session id on the clipboard, and says what it does.
    QApplication::clipboard()->setText("something else");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowGeometry(0).copy.center());
    EXPECT_EQ(QApplication::clipboard()->text(), "7");
    EXPECT_EQ(toolTipAt(list, list->rowGeometry(0).copy.center()), "Copy session ID");
    EXPECT_EQ(toolTipAt(list, list->rowGeometry(0).dot.center()), "Open Terminal");
    EXPECT_TRUE(model.terminals().isEmpty());

    // A click on the row opens the session in a window of its own, attached over a new connection.
    const auto clickRow = [&] {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowGeometry(0).summary.center());
    };
    clickRow();
    const QString key = vl::UUIDText::string(profile.profileID) + ":7";
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().contains(key); }, deadline))
        << alerts.join("\n").toStdString();
    // A second click while it is open re-shows the same window.
    clickRow();
    QApplication::processEvents();
    EXPECT_EQ(model.terminals().size(), 1);
    TestRelayConnection* terminal = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < server.connectionCount(); ++i)
                if (!server.connection(i)->controls("attach").isEmpty())
                    terminal = server.connection(i);
            return terminal != nullptr;
        },
        deadline));
    EXPECT_EQ(*terminal->controls("attach").first().value("sessionId").asString(), "7");
    terminal->sendPTYOutput(7, "hello from the Host\r\n");
    QTest::qWait(300);
    vltest::saveSnapshot(*model.terminals().value(key), "terminal-window");

    // Closing the window forgets it.
    model.terminals().value(key)->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().isEmpty(); }, deadline));

    // This computer: the error panel for a missing context document.
    model.selectProfile(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.state().kind() != ControlCenterModel::LoadState::Kind::loading; }, deadline));
    QApplication::processEvents();
    vltest::saveSnapshot(view, "main-window-local");
    EXPECT_TRUE(buttonWithText(&view, "本机")->isChecked());
    model.disconnectTerminals();
}

// With the relay down, the footer gives the whole failure at the window's own size: wrapped beside
// "Quit", not cut off.
TEST(ControlCenterView, WithTheRelayDownTheFooterShowsTheWholeFailure) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    const ConnectionSettings profile(QUuid::createUuid(),
                                     QString("ws://127.0.0.1:%1").arg(vltest::closedPort()), "studio", "pw",
                                     "", "Studio", ConnectionMode::direct);
    ControlCenterModel model(relayModelOptions(folder, defaults, profile));
    ControlCenterView view(&model);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.state().kind() == ControlCenterModel::LoadState::Kind::error; }, deadline));
    QApplication::processEvents();
    vltest::saveSnapshot(view, "main-window-relay-down");

    const QString failure = model.phoneHubStatus();
    EXPECT_TRUE(failure.startsWith("无法连接服务器端口，请检查 IP、端口、服务状态和防火墙。"))
        << failure.toStdString();
    QLabel* footer = nullptr;
    for (QLabel* label : view.findChildren<QLabel*>())
        if (label->text() == failure && label->isVisible())
            footer = label;
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(view.size(), QSize(390, 520));
    EXPECT_TRUE(vltest::showsWholeText(*footer)) << footer->width() << "×" << footer->height();
    EXPECT_LE(footer->geometry().right(), view.width());
}

TEST(ControlCenterModelNewSession, ACreatedSessionJoinsTheListAndOpensInItsWindow) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    TestRelayServer server;
    server.answer("session_list", {{"t", str("session_list_result")}});
    server.answer("config_get",
                  {{"t", str("config_info")}, {"agents", V::fromMap({{"codex", V::fromMap({})}})}});
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    profile.hostID = "studio";
    defaults.setValue("activeMacConnection", vl::UUIDText::string(profile.profileID));
    ControlCenterModel::Options options;
    options.contextPath = folder.filePath("context.json");
    options.startServices = true;
    options.cliSettingsPath = folder.filePath("settings.json");
    options.defaults = &defaults;
    options.refreshInterval = std::chrono::hours(1);
    options.environment = QMap<QString, QString>();
    options.loadLocalAgents = [] { return QList<AgentRecord>(); };
    options.loadConnections = [profile] { return QList<ConnectionSettings>{profile}; };
    ControlCenterModel model(std::move(options));
    // Ready alone may still be this computer's list, before the saved profiles are loaded.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.activeProfile() && model.state() == ControlCenterModel::LoadState::ready(); },
        deadline));

    model.prepareNewSession();
    vl::MacSessionCreation* creator = model.sessionCreator();
    ASSERT_NE(creator, nullptr);
    EXPECT_EQ(creator->sourceName(), profile.displayName());
    creator->connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return creator->phase() == vl::MacSessionCreation::Phase::choosing; },
                                deadline));
    server.on("session_create", [](TestRelayConnection& connection, const vl::MessagePackValue::Map&) {
        connection.sendControl(
            {{"t", str("session_created")}, {"sessionId", str("pty-7")}, {"sid", V::fromInt(7)}});
    });
    creator->create();
    const QString key = vl::UUIDText::string(profile.profileID) + ":pty-7";
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.terminals().contains(key); }, deadline));
    ASSERT_FALSE(model.agents().isEmpty());
    EXPECT_EQ(model.agents()[0].sessionId, "pty-7");
    model.terminals().value(key)->close();

    // Without a profile and without the companion tool's settings there is nothing to create on:
    // the new-session window says so.
    model.selectProfile(std::nullopt);
    ControlCenterView view(&model);
    view.newSession();
    EXPECT_EQ(model.sessionCreator(), nullptr);
    EXPECT_EQ(model.sessionCreationError(),
              "无法读取本机 Host 的连接信息。请在设置中配置 CLI 与 Host，或选择已连接的 Host 标签后新建。");
    QWidget* notice = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "new-session" && widget->isVisible())
            notice = widget;
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(labelTexts(notice).contains(*model.sessionCreationError()));
    vltest::saveSnapshot(*notice, "new-session-unavailable");
    // Asked again, it is replaced, never doubled.
    view.newSession();
    QApplication::processEvents();
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        shown += widget->objectName() == "new-session" && widget->isVisible();
    EXPECT_EQ(shown, 1);
    model.disconnectTerminals();
}
