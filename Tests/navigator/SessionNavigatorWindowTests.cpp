// The navigator window: its sidebar, host picker and placeholders over a state filled by hand,
// then the whole window over a model against the test relay, switching among live sessions.
#include "RelayModelOptions.h"
#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "Support/X11Windows.h"
#include "app/ControlCenterModel.h"
#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionSidebarList.h"
#include "navigator/SessionSidebarModel.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalSessionController.h"

#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QLineEdit>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ControlCenterModel;
using vl::SessionDirectory;
using vl::SessionNavigatorPlaceholderView;
using vl::SessionNavigatorSidebar;
using vl::SessionNavigatorState;
using vl::SessionNavigatorWindow;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using V = vl::MessagePackValue;

namespace {

constexpr int deadline = 60000;

AgentRecord agent(const QString& id, const QString& workspace, const QString& status,
                  std::optional<QString> preview = std::nullopt) {
    AgentRecord record;
    record.sessionId = id;
    record.source = "pty";
    record.workspace = workspace;
    record.name = "agent " + id;
    record.status = status;
    record.preview = std::move(preview);
    return record;
}

QLabel* child(QWidget* root, const QString& name) {
    return root->findChild<QLabel*>(name);
}

// The shell's part: the model opens a row in the navigator, reusing a live session. The window
// outlives every row the model opens.
void openSessionsIn(ControlCenterModel& model, SessionNavigatorWindow& window) {
    model.setSessionOpener([&window](const AgentRecord& agent,
                                     const std::optional<ConnectionSettings>& settings,
                                     const std::optional<vl::MacNotificationRoute>& route) {
        const std::optional<QUuid> profileID =
            settings ? std::optional<QUuid>(settings->profileID) : std::nullopt;
        const QString key = vl::MacConnectionCatalog::terminalKey(profileID, agent.sessionId);
        if (window.reveal(key, settings, route))
            return;
        window.expect(key, profileID, agent);
        window.insert(std::make_unique<vl::TerminalSessionController>(
            agent, std::nullopt, settings, route, std::nullopt, vl::SessionUIPreference::terminal));
    });
}

} // namespace

TEST(SessionNavigatorSidebar, HostPickerOnlyWithSeveralHostsAndRebuiltOnlyWhenHostsChange) {
    SessionNavigatorState state;
    QStringList chosen;
    state.chooseHost = [&](const QString& id) { chosen << id; };
    state.hosts = {{"local", std::nullopt, "本机"}};
    SessionNavigatorSidebar sidebar(state);
    sidebar.resize(300, 500);
    sidebar.show();
    emit state.changed();
    EXPECT_FALSE(sidebar.hostPicker()->isVisibleTo(&sidebar));

    const QUuid id = QUuid::createUuid();
    const QString hostID = vl::UUIDText::string(id);
    state.hosts.append({hostID, id, "Studio"});
    emit state.changed();
    EXPECT_TRUE(sidebar.hostPicker()->isVisibleTo(&sidebar));
    const int builds = sidebar.hostPickerBuilds();
    EXPECT_EQ(sidebar.hostPicker()->count(), 2);
    EXPECT_EQ(sidebar.hostPicker()->currentIndex(), 0);

    // The active host alone only moves the selection; an unknown one selects this computer.
    state.activeHostID = hostID;
    emit state.changed();
    EXPECT_EQ(sidebar.hostPicker()->currentIndex(), 1);
    state.activeHostID = "missing";
    emit state.changed();
    EXPECT_EQ(sidebar.hostPicker()->currentIndex(), 0);
    EXPECT_EQ(sidebar.hostPickerBuilds(), builds);

    // A renamed profile rebuilds the items.
    state.hosts[1].title = "Studio 2";
    emit state.changed();
    EXPECT_EQ(sidebar.hostPickerBuilds(), builds + 1);
    EXPECT_EQ(sidebar.hostPicker()->itemText(1), "Studio 2");

    emit sidebar.hostPicker()->activated(1);
    EXPECT_EQ(chosen, QStringList{hostID});
}

TEST(SessionNavigatorSidebar, OverlayOfAnEmptyListFollowsTheListState) {
    SessionNavigatorState state;
    SessionNavigatorSidebar sidebar(state);
    sidebar.show();
    const auto overlay = [&] {
        return std::pair{sidebar.listProgress()->isVisibleTo(&sidebar),
                         sidebar.listMessage()->isVisibleTo(&sidebar) ? sidebar.listMessage()->text()
                                                                      : QString()};
    };
    EXPECT_EQ(overlay(), (std::pair{true, QString()}));
    state.listState = ControlCenterModel::LoadState::ready();
    emit state.changed();
    EXPECT_EQ(overlay(), (std::pair{false, QString("还没有会话")}));
    state.listState = ControlCenterModel::LoadState::error("<b>Host unreachable</b>");
    emit state.changed();
    EXPECT_EQ(overlay(), (std::pair{false, QString("<b>Host unreachable</b>")}));
    EXPECT_EQ(sidebar.listMessage()->textFormat(), Qt::PlainText);
    state.groups = SessionDirectory::groups({agent("1", "/w", "idle")});
    emit state.changed();
    EXPECT_EQ(overlay(), (std::pair{false, QString()}));
}

TEST(SessionNavigatorSidebar, GroupHeadersAndRows) {
    EXPECT_EQ(SessionNavigatorSidebar::secondLine(agent("1", "/w", "working", " \n \n")), "工作中");
    EXPECT_EQ(SessionNavigatorSidebar::secondLine(agent("1", "/w", "done", "line one\nline two\n")),
              "已完成 · line one line two");
    EXPECT_EQ(SessionNavigatorSidebar::secondLine(agent("1", "/w", "idle", QString(200, 'x'))),
              "空闲 · " + QString(160, 'x'));
    const QPalette palette;
    EXPECT_EQ(SessionNavigatorSidebar::statusColor("Paused", palette).alphaF(),
              SessionNavigatorSidebar::statusColor("idle", palette).alphaF());
    EXPECT_NE(SessionNavigatorSidebar::statusColor("paused", palette),
              SessionNavigatorSidebar::statusColor("waiting", palette));

    SessionNavigatorState state;
    state.groups = SessionDirectory::groups({
        agent("1", "/src/both", "approval"),
        agent("2", "/src/both", "working"),
        agent("3", "/src/busy", "running"),
        agent("4", "/src/quiet", "done"),
    });
    SessionNavigatorSidebar sidebar(state);
    sidebar.resize(300, 400);
    sidebar.show();
    vl::SessionSidebarList* list = sidebar.list();
    ASSERT_EQ(list->model()->rowCount(), 3);
    const auto header = [&](int i) { return list->model()->index(i, 0); };
    const auto tip = [&](const QPoint& position) {
        QToolTip::hideText();
        QHelpEvent event(QEvent::ToolTip, position, list->viewport()->mapToGlobal(position));
        QApplication::sendEvent(list->viewport(), &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Attention and work: only the badge; work alone: the dot; neither: nothing.
    EXPECT_EQ(tip(list->geometry(header(0)).badge.center()), "1 个会话需要处理");
    EXPECT_EQ(tip(list->geometry(header(1)).badge.center()), "1 个会话工作中");
    EXPECT_TRUE(list->geometry(header(2)).badge.isNull());
    EXPECT_EQ(tip(list->geometry(header(2)).title.center()), "/src/quiet");
    const QModelIndex row = list->sidebarModel()->indexOfRow("2");
    EXPECT_EQ(tip(list->geometry(row).detail.center()), "工作中");
    EXPECT_EQ(row.data(Qt::AccessibleTextRole).toString(), "agent 2, 工作中");
}

TEST(SessionNavigatorSidebar, SelectionIsOnlyWrittenFromTheState) {
    SessionNavigatorState state;
    state.groups = SessionDirectory::groups({agent("1", "/w", "idle"), agent("2", "/w", "idle")});
    QList<std::pair<QString, bool>> requests;
    state.choose = [&](const SessionDirectory::Row& row, bool byKeyboard) {
        requests << std::pair{row.id(), byKeyboard};
    };
    SessionNavigatorSidebar sidebar(state);
    sidebar.resize(300, 400);
    sidebar.show();
    vl::SessionSidebarList* list = sidebar.list();
    const QModelIndex second = list->sidebarModel()->indexOfRow("2");
    const auto selected = [&] { return list->selectionModel()->selectedIndexes(); };
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(second).center());
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0], (std::pair{QString("2"), false}));
    // Not accepted yet: nothing highlighted.
    EXPECT_TRUE(selected().isEmpty());
    state.selectedRowID = "2";
    emit state.changed();
    EXPECT_EQ(selected(), QModelIndexList{second});
    // The arrow key asks for the row above, as a keyboard choice.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Up);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1], (std::pair{QString("1"), true}));
    EXPECT_EQ(selected(), QModelIndexList{second});
    // Down from the last row asks for nothing.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(requests.size(), 2);
}

TEST(SessionNavigatorPlaceholderView, ShowsOpeningFailedAndNothingChosen) {
    SessionNavigatorState state;
    SessionNavigatorPlaceholderView view(state);
    view.resize(700, 500);
    view.show();
    EXPECT_EQ(view.page(), "empty");
    EXPECT_EQ(child(&view, "placeholderTitle")->text(), "选择一个会话");
    vltest::saveSnapshot(view, "navigator-placeholder-empty");
    state.placeholder = SessionNavigatorState::Placeholder::opening("Codex");
    emit state.changed();
    EXPECT_EQ(view.page(), "opening");
    EXPECT_EQ(view.openingLabel()->text(), "正在打开 Codex…");
    state.placeholder = SessionNavigatorState::Placeholder::failed("<i>refused</i>");
    emit state.changed();
    EXPECT_EQ(view.page(), "failed");
    EXPECT_EQ(view.messageTitle()->text(), "无法打开此会话");
    EXPECT_EQ(view.messageDetail()->text(), "<i>refused</i>");
    EXPECT_EQ(view.messageDetail()->textFormat(), Qt::PlainText);
    vltest::saveSnapshot(view, "navigator-placeholder-failed");
    state.placeholder.reset();
    emit state.changed();
    EXPECT_EQ(view.page(), "none");
}

TEST(SessionNavigatorWindow, SwitchingAmongFiveSessionsKeepsFourConnected) {
    QTemporaryDir folder;
    vl::UserDefaults defaults(folder.filePath("defaults.ini"));
    defaults.setValue("agentNotificationsEnabled", false);
    TestRelayServer server;
    V::Array sessions;
    for (const auto& [id, workspace, status] :
         {std::tuple{"s1", "/src/api", "approval"}, std::tuple{"s2", "/src/api", "working"},
          std::tuple{"s3", "/src/web", "running"}, std::tuple{"s4", "/src/web", "idle"},
          std::tuple{"s5", "", "done"}})
        sessions.append(V::fromMap({{"sessionId", V::fromString(id)},
                                    {"command", V::fromString("zsh")},
                                    {"status", V::fromString(status)},
                                    {"workspace", V::fromString(workspace)},
                                    {"name", V::fromString(QString("task ") + id)},
                                    {"preview", V::fromString("last line of " + QString(id))}}));
    server.answer("session_list",
                  {{"t", V::fromString("session_list_result")}, {"sessions", V::fromArray(sessions)}});
    int sid = 0;
    server.on("attach", [&sid](TestRelayConnection& connection, const V::Map& request) {
        connection.sendControl({{"t", V::fromString("attach_ok")},
                                {"sessionId", request.value("sessionId")},
                                {"sid", V::fromInt(++sid)}});
    });
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    profile.hostID = "studio";
    profile.hostName = "Studio";

    ControlCenterModel model(relayModelOptions(folder, defaults, profile));

    auto window = std::make_unique<SessionNavigatorWindow>(model, defaults);
    // Neither a session nor a target: the application's name, at construction and again after the
    // host switch below.
    EXPECT_EQ(window->windowTitle(), "VantraLoom");
    openSessionsIn(model, *window);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->state().rows().size() == 5; }, deadline));
    EXPECT_EQ(window->windowTitle(), "VantraLoom");
    EXPECT_EQ(window->placeholderView()->page(), "empty");
    // One profile besides this computer: the picker is shown with the profile selected.
    EXPECT_TRUE(window->sidebar()->hostPicker()->isVisibleTo(window.get()));
    EXPECT_EQ(window->sidebar()->hostPicker()->currentText(), "Studio");

    const auto attachedConnections = [&] {
        QMap<QString, TestRelayConnection*> result;
        for (int i = 0; i < server.connectionCount(); ++i) {
            TestRelayConnection* connection = server.connection(i);
            if (connection->isConnected() && !connection->controls("attach").isEmpty())
                result.insert(*connection->controls("attach").first().value("sessionId").asString(),
                              connection);
        }
        return result;
    };
    // Rows in sidebar order: /src/api (s1, s2), /src/web (s3, s4), then the unnamed group (s5).
    for (int step = 0; step < 5; ++step) {
        window->selectNextSession();
        const QString id = window->state().rows()[step].id();
        ASSERT_EQ(window->state().selectedRowID, id);
        ASSERT_TRUE(QTest::qWaitFor([&] { return attachedConnections().contains(id); }, deadline)) << step;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return attachedConnections().size() == 4; }, deadline));
    EXPECT_EQ(attachedConnections().keys(), (QStringList{"s2", "s3", "s4", "s5"}));
    EXPECT_EQ(window->liveSessions().size(), 4u);
    EXPECT_EQ(window->placeholderView()->page(), "none");
    EXPECT_EQ(window->windowTitle(), "task s5");
    // Forward from the last row does nothing.
    window->selectNextSession();
    EXPECT_EQ(window->state().selectedRowID, "s5");

    // Back to a cached one: the same connection, no new attach.
    const int connections = server.connectionCount();
    window->selectPreviousSession();
    EXPECT_EQ(window->state().selectedRowID, "s4");
    EXPECT_EQ(server.connectionCount(), connections);
    EXPECT_EQ(window->controller().visibleSession()->agent().sessionId, "s4");
    TestRelayConnection* shown = attachedConnections().value("s4");
    ASSERT_NE(shown, nullptr);
    shown->sendPTYOutput(4, "hello from s4\r\n");
    QTest::qWait(300);
    window->resize(1180, 720);
    QApplication::processEvents();
    vltest::saveSnapshot(*window, "navigator-live-session");

    // Another host: nothing shown, the sessions stay connected.
    model.selectProfile(std::nullopt);
    QApplication::processEvents();
    EXPECT_EQ(window->placeholderView()->page(), "empty");
    EXPECT_EQ(window->state().selectedRowID, std::nullopt);
    EXPECT_EQ(window->liveSessions().size(), 4u);
    EXPECT_EQ(window->windowTitle(), "VantraLoom");

    // Closing the window closes every session.
    window->close();
    EXPECT_TRUE(window->liveSessions().empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return attachedConnections().isEmpty(); }, deadline));
    EXPECT_TRUE(defaults.contains(SessionNavigatorWindow::defaultsName + ".frame"));
    window.reset();
    model.disconnectTerminals();
}

// A user steps through the sidebar with the arrow keys, switches to another window and comes back:
// the next arrows and Return still go to the sidebar, never into the agent's terminal (where
// Return would answer an approval menu). The session's attach is answered before the switch, or
// while the other window is active (then the session asks whether it may take the focus). Real
// windows on an X display, activated through the X server, and keys pressed through XTest.
TEST(SessionNavigatorWindowOnDisplay, ArrowKeysStayInTheSidebarAfterSwitchingToAnotherWindowAndBack) {
    if (!vltest::isChild("navigator-on-display"))
        GTEST_SKIP() << "runs only as the child process of SessionNavigatorWindow.ArrowKeysStayInTheSidebar…";
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    for (const bool answerWhileAway : {false, true}) {
        SCOPED_TRACE(answerWhileAway ? "attach answered while away" : "attach answered before leaving");
        QTemporaryDir folder;
        vl::UserDefaults defaults(folder.filePath("defaults.ini"));
        defaults.setValue("agentNotificationsEnabled", false);
        TestRelayServer server;
        V::Array sessions;
        for (const char* id : {"s1", "s2"})
            sessions.append(V::fromMap({{"sessionId", V::fromString(id)},
                                        {"command", V::fromString("zsh")},
                                        {"status", V::fromString("approval")},
                                        {"workspace", V::fromString("/src/api")},
                                        {"name", V::fromString(QString("task ") + id)}}));
        server.answer("session_list",
                      {{"t", V::fromString("session_list_result")}, {"sessions", V::fromArray(sessions)}});
        // Attaches are answered when the test says so.
        QMap<QString, TestRelayConnection*> attached;
        server.on("attach", [&attached](TestRelayConnection& connection, const V::Map& request) {
            attached.insert(*request.value("sessionId").asString(), &connection);
        });
        const auto answer = [&](const QString& id, int sid) {
            attached.value(id)->sendControl({{"t", V::fromString("attach_ok")},
                                             {"sessionId", V::fromString(id)},
                                             {"sid", V::fromInt(sid)}});
        };
        ConnectionSettings profile = server.profile(ConnectionMode::direct);
        ControlCenterModel model(relayModelOptions(folder, defaults, profile));
        auto window = std::make_unique<SessionNavigatorWindow>(model, defaults);
        openSessionsIn(model, *window);
        QLineEdit other;
        other.setWindowTitle("other window");
        other.move(40, 40);
        other.show();
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->state().rows().size() == 2; }, deadline));

        // In the sidebar, Down opens the first session and leaves the keys in the list.
        window->sidebar()->list()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(display.pressKey(XK_Down));
        ASSERT_TRUE(QTest::qWaitFor([&] { return attached.contains("s1"); }, deadline));
        vl::TerminalSessionController* first = window->controller().visibleSession();
        ASSERT_NE(first, nullptr);
        const auto answered = [&] { return first->sid().has_value(); };
        if (!answerWhileAway) {
            answer("s1", 1);
            ASSERT_TRUE(QTest::qWaitFor(answered, deadline));
        }
        EXPECT_EQ(window->focusWidget(), window->sidebar()->list());

        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        if (answerWhileAway) {
            answer("s1", 1);
            ASSERT_TRUE(QTest::qWaitFor(answered, deadline));
        }
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

        // Down opens the second session, Return does nothing, Up shows the first one again.
        const auto typedIntoFirst = [&] {
            return std::any_of(attached.value("s1")->received().cbegin(),
                               attached.value("s1")->received().cend(),
                               [](const TestRelayConnection::Frame& frame) {
                                   return frame.kind == TestRelayConnection::Frame::Kind::ptyInput;
                               });
        };
        for (const unsigned long key : {XK_Down, XK_Return, XK_Up})
            ASSERT_TRUE(display.pressKey(key));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return typedIntoFirst() || (attached.contains("s2") && window->state().selectedRowID == "s1");
            },
            deadline));
        EXPECT_FALSE(typedIntoFirst());
        EXPECT_TRUE(attached.contains("s2"));
        EXPECT_EQ(window->state().selectedRowID, "s1");
        EXPECT_EQ(QApplication::focusWidget(), window->sidebar()->list());

        window.reset();
        model.disconnectTerminals();
    }
}

TEST(SessionNavigatorWindow, ArrowKeysStayInTheSidebarAfterSwitchingToAnotherWindowAndBack) {
    const auto child = vltest::runChildTestOnOwnDisplay(
        "SessionNavigatorWindowOnDisplay.ArrowKeysStayInTheSidebarAfterSwitchingToAnotherWindowAndBack",
        "navigator-on-display");
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}
