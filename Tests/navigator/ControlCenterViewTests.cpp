// The main window over a model with services on, against the test relay: the agent list, the Host
// tabs, the panels, and a row that opens a terminal window attached to its session.
#include "RelayModelOptions.h"
#include "Support/ChildTestProcess.h"
#include "Support/ClosedPort.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "Support/WholeText.h"
#include "app/ControlCenterModel.h"
#include "app/VantraLoomControlCenterApp.h"
#include "desktop/MacRemoteDesktopWindow.h"
#include "desktop/RemoteDesktopWindows.h"
#include "navigator/AgentListView.h"
#include "navigator/ControlCenterView.h"
#include "navigator/MacSessionCreation.h"
#include "navigator/NewSessionView.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalWindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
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

namespace {

// The one visible new-conversation window, if any.
QWidget* newSessionWindow() {
    QWidget* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "new-session" && widget->isVisible())
            found = widget;
    return found;
}

// A model whose new conversation goes to the test Host when it has a Host tab selected, and
// has nowhere to go (the notice) otherwise.
struct NewSessionModel {
    explicit NewSessionModel(bool withHost) {
        defaults.setValue("agentNotificationsEnabled", false);
        server.answer("session_list", {{"t", str("session_list_result")}});
        server.answer("config_get",
                      {{"t", str("config_info")}, {"agents", V::fromMap({{"codex", V::fromMap({})}})}});
        profile.hostID = "studio";
        if (withHost)
            defaults.setValue("activeMacConnection", vl::UUIDText::string(profile.profileID));
        ControlCenterModel::Options options;
        options.contextPath = folder.filePath("context.json");
        options.startServices = true;
        options.cliSettingsPath = folder.filePath("settings.json");
        options.defaults = &defaults;
        options.refreshInterval = std::chrono::hours(1);
        options.environment = QMap<QString, QString>();
        options.loadLocalAgents = [] { return QList<AgentRecord>(); };
        options.loadConnections = [profile = profile] { return QList<ConnectionSettings>{profile}; };
        model.emplace(std::move(options));
        // Ready alone may still be this computer's list, before the saved profiles are loaded.
        ready = QTest::qWaitFor(
            [&] {
                return withHost ? model->activeProfile() &&
                                      model->state() == ControlCenterModel::LoadState::ready()
                                : model->state() != ControlCenterModel::LoadState::loading();
            },
            deadline);
    }
    ~NewSessionModel() {
        delete newSessionWindow();
        model->disconnectTerminals();
    }

    QTemporaryDir folder;
    vl::UserDefaults defaults{folder.filePath("defaults.ini")};
    TestRelayServer server;
    ConnectionSettings profile{server.profile(ConnectionMode::direct)};
    std::optional<ControlCenterModel> model;
    bool ready = false;
};

} // namespace

TEST(ControlCenterModelNewSession, ACreatedSessionJoinsTheListAndOpensInItsWindow) {
    NewSessionModel fixture(true);
    ASSERT_TRUE(fixture.ready);
    ControlCenterModel& model = *fixture.model;
    const ConnectionSettings& profile = fixture.profile;
    TestRelayServer& server = fixture.server;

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
    QWidget* notice = newSessionWindow();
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

// Ctrl+N is the application's key in the new-conversation window too: typed there, it replaces the
// window with a fresh one (the notice again, or a new workflow's window) over the same window.
TEST(ControlCenterModelNewSession, CtrlNInTheNewConversationWindowReplacesIt) {
    for (const bool withHost : {false, true}) {
        SCOPED_TRACE(withHost ? "workflow window" : "notice");
        NewSessionModel fixture(withHost);
        ASSERT_TRUE(fixture.ready);
        ControlCenterModel& model = *fixture.model;
        vl::ApplicationCommands commands(vl::VantraLoomControlCenterApp::handlers(model, [] {}));
        commands.attachToEveryWindow();
        ControlCenterView view(&model);
        view.show();

        view.newSession();
        QPointer<QWidget> first = newSessionWindow();
        ASSERT_TRUE(first);
        EXPECT_EQ(qobject_cast<vl::NewSessionView*>(first.data()) != nullptr, withHost);
        first->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(first.data(), deadline));

        QTest::keyClick(first.data(), Qt::Key_N, Qt::ControlModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first; }, deadline));
        QWidget* second = newSessionWindow();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(vl::ControlCenterView::newSessionOpener(), &view);
        EXPECT_EQ(qobject_cast<vl::NewSessionView*>(second) != nullptr, withHost);
        EXPECT_EQ(model.sessionCreator() != nullptr, withHost);
    }
}

// Escape leaves the new-conversation window, whether it shows the workflow or the notice that
// there is nothing to create on.
TEST(ControlCenterModelNewSession, EscapeClosesTheWindowAndTheNoticeAlike) {
    for (const bool withHost : {true, false}) {
        SCOPED_TRACE(withHost ? "workflow window" : "notice");
        NewSessionModel fixture(withHost);
        ASSERT_TRUE(fixture.ready);
        ControlCenterView view(&fixture.model.value());
        view.show();
        view.newSession();
        QPointer<QWidget> window = newSessionWindow();
        ASSERT_TRUE(window);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.data(), deadline));
        QTest::keyClick(window.data(), Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window; }, deadline)) << "Escape left it open";
    }
}

// The new-conversation window is the application's own: the window it was opened from may close
// while the user is still choosing, and it stays with its Host connection; when the user leaves it
// (Escape), its workflow gives the Host connection up.
TEST(ControlCenterModelNewSession, TheWindowStaysWhenItsOpenerClosesAndGivesTheWorkflowUpWhenLeft) {
    NewSessionModel fixture(true);
    ASSERT_TRUE(fixture.ready);
    ControlCenterModel& model = *fixture.model;
    vl::ApplicationCommands commands(vl::VantraLoomControlCenterApp::handlers(model, [] {}));
    commands.attachToEveryWindow();
    QPointer<QWidget> opener = new QWidget;
    opener->setAttribute(Qt::WA_DeleteOnClose);
    opener->show();
    opener->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(opener.data(), deadline));

    QTest::keyClick(opener.data(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return newSessionWindow() != nullptr; }, deadline));
    QPointer<QWidget> window = newSessionWindow();
    vl::MacSessionCreation* creator = model.sessionCreator();
    ASSERT_NE(creator, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return creator->phase() == vl::MacSessionCreation::Phase::choosing; },
                                deadline));
    TestRelayConnection* connection = fixture.server.connection(fixture.server.connectionCount() - 1);
    ASSERT_NE(connection, nullptr);

    opener->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opener; }, deadline));
    QApplication::processEvents();
    ASSERT_EQ(newSessionWindow(), window.data());
    ASSERT_EQ(model.sessionCreator(), creator);
    EXPECT_EQ(creator->phase(), vl::MacSessionCreation::Phase::choosing);
    EXPECT_TRUE(connection->isConnected());

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data(), deadline));
    QTest::keyClick(window.data(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, deadline));
    EXPECT_EQ(creator->client(), nullptr);
    EXPECT_TRUE(connection->waitForDisconnected(deadline));
}

// A Host tab shows the model's choice whatever the click did to the button: a click on the selected
// tab keeps it selected, and after any click exactly one tab is.
TEST(ControlCenterView, ExactlyOneHostTabStaysSelectedAfterAClick) {
    TestRelayServer server;
    server.answer("session_list", {{"t", str("session_list_result")}});
    ConnectionSettings studio = server.profile(ConnectionMode::direct);
    studio.hostName = "Studio";
    ConnectionSettings lab = server.profile(ConnectionMode::direct);
    lab.hostName = "Lab";
    struct Case {
        const char* name;
        QList<ConnectionSettings> profiles;
        std::optional<QUuid> selected;
        QString click;
        QString expected;
        std::optional<QUuid> expectedProfile;
    };
    const Case cases[] = {
        {"this computer alone, again", {}, std::nullopt, "本机", "本机", std::nullopt},
        {"this computer, again", {studio, lab}, std::nullopt, "本机", "本机", std::nullopt},
        {"a profile, again", {studio, lab}, lab.profileID, "Lab", "Lab", lab.profileID},
        {"another tab", {studio, lab}, lab.profileID, "Studio", "Studio", studio.profileID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        vl::UserDefaults defaults(folder.filePath("defaults.ini"));
        ControlCenterModel::Options options;
        options.contextPath = folder.filePath("context.json");
        options.defaults = &defaults;
        options.environment = QMap<QString, QString>();
        options.profiles = c.profiles;
        ControlCenterModel model(std::move(options));
        model.selectProfile(c.selected);
        ControlCenterView view(&model);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QAbstractButton* tab = buttonWithText(&view, c.click);
        ASSERT_NE(tab, nullptr);
        QTest::mouseClick(tab, Qt::LeftButton);
        QApplication::processEvents();
        QStringList checked;
        for (const QPushButton* button : view.findChildren<QPushButton*>())
            if (button->isCheckable() && button->isChecked())
                checked << button->text();
        EXPECT_EQ(checked, QStringList{c.expected});
        EXPECT_EQ(model.activeProfileID(), c.expectedProfile);
    }
}

// The topology popover is 600 wide, centred under its button: with the main window at the left
// edge of the screen it moves in and stays whole on the screen that holds the button; with the
// window low on the screen, a topology that arrives while it is open makes it taller, and it still
// stays whole. Real windows on an X display, where a popup goes exactly where it is put.
TEST(ControlCenterViewOnDisplay, TopologyPopoverStaysOnTheScreenOfItsButton) {
    if (!vltest::isChild("main-window-on-display"))
        GTEST_SKIP() << "runs only as the child process of ControlCenterView.TopologyPopoverStays…";
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QPoint window;
        bool topologyWhileOpen;
    };
    const Case cases[] = {
        {"at-left-edge", QPoint(area.left(), area.top() + 80), false},
        {"low-then-topology", QPoint(area.left() + 600, area.bottom() + 1 - 520), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        vl::UserDefaults defaults(folder.filePath("defaults.ini"));
        defaults.setValue("agentNotificationsEnabled", false);
        TestRelayServer server;
        server.answer("session_list", {{"t", str("session_list_result")}});
        ControlCenterModel model(relayModelOptions(folder, defaults, server.profile(ConnectionMode::direct)));
        ControlCenterView view(&model);
        view.move(c.window);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.state() == ControlCenterModel::LoadState::ready(); },
                                    deadline));
        QToolButton* button = nullptr;
        for (QToolButton* candidate : view.findChildren<QToolButton*>())
            if (candidate->toolTip() == "连接拓扑")
                button = candidate;
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        auto* popover = view.findChild<QFrame*>("topology-popover");
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
        const QRect buttonRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        ASSERT_EQ(QGuiApplication::screenAt(buttonRect.center()), QGuiApplication::primaryScreen());
        EXPECT_EQ(popover->width(), 600);
        // Right under its button.
        EXPECT_EQ(popover->frameGeometry().top(), buttonRect.bottom() + 1);
        if (c.topologyWhileOpen) {
            const int opened = popover->height();
            const auto node = [](const QString& id, const char* role) {
                return V::fromMap({{"id", str(id)},
                                   {"role", str(role)},
                                   {"name", str("node " + id)},
                                   {"connections", V::fromInt(1)}});
            };
            V::Array nodes{node("r", "relay"), node("c", "client")};
            V::Array edges{V::fromMap({{"from", str("c")}, {"to", str("r")}})};
            for (int i = 1; i <= 12; ++i) {
                nodes.append(node(QString("h%1").arg(i), "host"));
                edges.append(V::fromMap({{"from", str(QString("h%1").arg(i))}, {"to", str("r")}}));
            }
            server.connection(0)->sendControl({{"t", str("relay_topology")},
                                               {"relayId", str("r")},
                                               {"selfNodeId", str("c")},
                                               {"generatedAt", V::fromInt(1)},
                                               {"nodes", V::fromArray(nodes)},
                                               {"edges", V::fromArray(edges)},
                                               {"truncated", V::fromBool(false)}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return popover->height() > opened; }, deadline));
            // Where it opened, it would now run past the bottom of the screen.
            ASSERT_GT(buttonRect.bottom() + 1 + popover->height(), area.bottom() + 1);
        }
        EXPECT_TRUE(area.contains(popover->frameGeometry()))
            << popover->frameGeometry().x() << "," << popover->frameGeometry().y();
        if (!c.topologyWhileOpen) {
            EXPECT_EQ(popover->frameGeometry().left(), area.left());
        }
        vltest::saveScreenSnapshot({&view, popover}, QGuiApplication::primaryScreen()->geometry(),
                                   QString("main-window-topology-") + c.name);
        popover->close();
        EXPECT_FALSE(button->isChecked());
        model.disconnectTerminals();
    }
}

TEST(ControlCenterView, TopologyPopoverStaysOnTheScreenOfItsButton) {
    const auto child = vltest::runChildTestOnOwnDisplay(
        "ControlCenterViewOnDisplay.TopologyPopoverStaysOnTheScreenOfItsButton", "main-window-on-display");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}
