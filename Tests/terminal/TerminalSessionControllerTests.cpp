#include "Support/Snapshot.h"
#include "terminal/TerminalSessionController.h"

#include "Shared/client/VantraloomClient.h"
#include "Support/ShownDialog.h"
#include "Support/TestRelayServer.h"
#include "Support/UrlRecorder.h"
#include "chat/MacAgentChatSession.h"
#include "chat/MacAgentChatView.h"
#include "chat/MacChatTextView.h"
#include "platform/UUIDText.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalAttachmentComposer.h"
#include "terminal/TerminalAttachments.h"
#include "terminal/TerminalStatusView.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::MacNotificationRoute;
using vl::MessagePackValue;
using vl::SessionUIPreference;
using vl::TerminalLaunch;
using vl::TerminalSessionController;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using Frame = vltest::TestRelayConnection::Frame;
using Map = vl::MessagePackValue::Map;

namespace {

constexpr int deadline = 60000;

constexpr auto str = &TestRelayServer::str;
constexpr auto integer = &TestRelayServer::integer;
constexpr auto boolean = &TestRelayServer::boolean;

AgentRecord agentRecord(const QString& sessionId, const QString& source,
                        std::optional<double> createdAt = {}) {
    AgentRecord record;
    record.sessionId = sessionId;
    record.source = source;
    record.name = QStringLiteral("codex");
    record.workspace = QStringLiteral("/srv/app");
    record.status = QStringLiteral("working");
    record.createdAt = createdAt;
    return record;
}

QString screenText(const vl::TerminalView& view) {
    QStringList lines;
    for (int row = 0; row < view.rows(); ++row) {
        lines.append(view.engine().rowText(row));
    }
    return lines.join(QLatin1Char('\n'));
}

struct Diagnostic {
    QString event;
    QMap<QString, QString> fields;
};

class RemoteSession : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<TestRelayServer>();
        ASSERT_TRUE(server->isListening()) << server->errorText().toStdString();
        server->setSecret(QStringLiteral("pw"));
    }

    void make(const QString& source = QStringLiteral("pty"), std::optional<MacNotificationRoute> route = {},
              std::optional<double> createdAt = {}) {
        session = std::make_unique<TerminalSessionController>(
            agentRecord(QStringLiteral("s1"), source, createdAt), std::nullopt,
            server->profile(ConnectionMode::direct), route, std::nullopt, SessionUIPreference::terminal);
        session->setDiagnostics([this](const QString& event, const QMap<QString, QString>& fields) {
            diagnostics.push_back({event, fields});
        });
        session->view()->resize(960, 600);
    }

    // Activates the session and waits for the connection and (unless a route is checked first)
    // its "attach".
    std::optional<Map> start(bool expectAttach = true) {
        session->activate(false);
        peer = server->waitForConnection(deadline);
        if (!peer || !expectAttach) {
            return std::nullopt;
        }
        return peer->waitForControl(QStringLiteral("attach"), 1, deadline);
    }

    void attachOk(Map extra = {}) {
        Map reply{{QStringLiteral("t"), str(QStringLiteral("attach_ok"))},
                  {QStringLiteral("sessionId"), str(QStringLiteral("s1"))},
                  {QStringLiteral("sid"), integer(7)}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            reply.insert(it.key(), it.value());
        }
        peer->sendControl(reply);
    }

    bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, deadline); }
    bool waitForStatus(const QString& text) {
        return waitFor([&] { return session->status()->text() == text; });
    }
    QString overlayTitle() const { return session->connectionStatus()->title->text(); }
    bool overlayShown() const { return !session->connectionStatus()->isHidden(); }

    std::unique_ptr<TestRelayServer> server;
    std::unique_ptr<TerminalSessionController> session;
    TestRelayConnection* peer = nullptr;
    std::vector<Diagnostic> diagnostics;
};

} // namespace

TEST_F(RemoteSession, AttachesWithTheViewSizeAndShowsOnlyOutputOfItsSid) {
    make();
    const auto attach = start();
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->value(QStringLiteral("sessionId")), str(QStringLiteral("s1")));
    EXPECT_EQ(attach->value(QStringLiteral("cols")).intValue(), session->terminal()->columns());
    EXPECT_EQ(attach->value(QStringLiteral("rows")).intValue(), session->terminal()->rows());
    EXPECT_EQ(attach->value(QStringLiteral("nativeTerminal")), boolean(false));
    EXPECT_TRUE(overlayShown());
    EXPECT_EQ(overlayTitle(), QStringLiteral("正在连接终端"));

    // Output before "attach_ok" has no sid to match and is dropped.
    peer->sendPTYOutput(7, "early bytes");
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    // A non-Herdr session is live as soon as it is attached.
    EXPECT_EQ(session->status()->text(), QStringLiteral("已连接"));
    EXPECT_EQ(session->statusColor(), TerminalSessionController::green());
    EXPECT_FALSE(overlayShown());

    peer->sendPTYOutput(8, "other session");
    peer->sendPTYOutput(7, "hello from s1");
    ASSERT_TRUE(
        waitFor([&] { return screenText(*session->terminal()).contains(QStringLiteral("hello from s1")); }));
    EXPECT_FALSE(screenText(*session->terminal()).contains(QStringLiteral("early bytes")));
    EXPECT_FALSE(screenText(*session->terminal()).contains(QStringLiteral("other session")));
    EXPECT_TRUE(session->receivedRemoteOutput());
}

TEST_F(RemoteSession, AttachOkForAnotherSessionOrWithoutIdIsIgnored) {
    struct Case {
        const char* name;
        Map reply;
    };
    const std::vector<Case> cases = {
        {"other session",
         {{QStringLiteral("t"), str(QStringLiteral("attach_ok"))},
          {QStringLiteral("sessionId"), str(QStringLiteral("s2"))},
          {QStringLiteral("sid"), integer(3)}}},
        {"missing session id",
         {{QStringLiteral("t"), str(QStringLiteral("attach_ok"))}, {QStringLiteral("sid"), integer(3)}}},
        {"session id not a string",
         {{QStringLiteral("t"), str(QStringLiteral("attach_ok"))},
          {QStringLiteral("sessionId"), integer(1)},
          {QStringLiteral("sid"), integer(3)}}},
    };
    make();
    ASSERT_TRUE(start());
    for (const Case& item : cases) {
        peer->sendControl(item.reply);
    }
    // A marker the session answers proves the ignored replies were handled before it.
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_scroll_result"))},
                       {QStringLiteral("ok"), boolean(false)}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("暂时无法读取终端历史，请重新滚动重试")));
    EXPECT_FALSE(session->sid());
    EXPECT_TRUE(session->isConnecting());
}

TEST_F(RemoteSession, AttachOkWithoutSidTakesNoInput) {
    make();
    ASSERT_TRUE(start());
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("attach_ok"))},
                       {QStringLiteral("sessionId"), str(QStringLiteral("s1"))}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("已连接")));
    EXPECT_FALSE(session->sid());
    session->terminal()->send("typed");
    session->terminal()->sizeChanged(100, 30);
    // Nothing was sent: the next thing the Host sees is a later control message.
    QTest::qWait(50);
    for (const Frame& frame : peer->received()) {
        EXPECT_NE(frame.kind, Frame::Kind::ptyInput);
        EXPECT_NE(frame.kind, Frame::Kind::resize);
    }
}

TEST_F(RemoteSession, SidOutsideSixteenBitsIsAnAttachFailure) {
    make();
    ASSERT_TRUE(start());
    attachOk({{QStringLiteral("sid"), integer(70000)}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("终端连接中断")));
    EXPECT_FALSE(session->sid());
    EXPECT_EQ(session->client(), nullptr);
    EXPECT_TRUE(overlayShown());
    EXPECT_TRUE(session->connectionStatus()->detail->text().startsWith(QStringLiteral("无法接入终端：")));
    EXPECT_TRUE(session->connectionStatus()->detail->text().contains(QStringLiteral("70000")));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].event, QStringLiteral("terminal.attach_failed"));
    EXPECT_EQ(diagnostics[0].fields.value(QStringLiteral("stage")), QStringLiteral("attach"));
}

TEST_F(RemoteSession, KeysAndResizesCarryTheSid) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    session->terminal()->send("ls\r");
    const auto input = peer->waitForFrame(Frame::Kind::ptyInput, 1, deadline);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->sid, 7);
    EXPECT_EQ(input->data, QByteArray("ls\r"));
    // Application-mode cursor keys pass unchanged outside Herdr's compatible mode.
    session->terminal()->send("\x1bOA");
    const auto arrow = peer->waitForFrame(Frame::Kind::ptyInput, 2, deadline);
    ASSERT_TRUE(arrow);
    EXPECT_EQ(arrow->data, QByteArray("\x1bOA"));

    session->terminal()->sizeChanged(1, 1);
    const auto resize = peer->waitForFrame(Frame::Kind::resize, 1, deadline);
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->sid, 7);
    EXPECT_EQ(resize->cols, 2);
    EXPECT_EQ(resize->rows, 2);
}

TEST_F(RemoteSession, HerdrWithoutNativeTerminalRunsInCompatibleMode) {
    make(QStringLiteral("herdr"));
    const auto attach = start();
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->value(QStringLiteral("nativeTerminal")), boolean(true));
    attachOk();
    ASSERT_TRUE(waitForStatus(QStringLiteral("等待终端画面")));
    EXPECT_TRUE(session->usingCompatibleTerminal());
    EXPECT_TRUE(session->terminal()->bracketedPasteMode());
    EXPECT_EQ(overlayTitle(), QStringLiteral("正在载入终端"));
    EXPECT_TRUE(overlayShown());

    // An empty frame is not a screen.
    peer->sendPTYOutput(7, QByteArray());
    peer->sendPTYOutput(7, "pane");
    ASSERT_TRUE(waitForStatus(QStringLiteral("已连接 · 更新 Host 后可滚动历史")));
    EXPECT_FALSE(overlayShown());

    session->terminal()->send("\x1bOB");
    const auto input = peer->waitForFrame(Frame::Kind::ptyInput, 1, deadline);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->data, QByteArray("\x1b[B"));

    // Without history support the wheel asks for nothing.
    session->terminal()->remoteScroll(3);
    EXPECT_EQ(session->status()->text(), QStringLiteral("当前 Host 需要更新才能滚动历史"));
    QTest::qWait(50);
    EXPECT_TRUE(peer->controls(QStringLiteral("session_scroll")).isEmpty());
}

TEST_F(RemoteSession, HerdrHistoryScrollAsksTheHost) {
    make(QStringLiteral("herdr"));
    ASSERT_TRUE(start());
    attachOk({{QStringLiteral("nativeTerminal"), boolean(true)},
              {QStringLiteral("historyScroll"), boolean(true)}});
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    EXPECT_FALSE(session->usingCompatibleTerminal());
    peer->sendPTYOutput(7, "pane");
    ASSERT_TRUE(waitForStatus(QStringLiteral("已连接")));

    // A wheel notch over the terminal asks the Host for history instead of scrolling locally.
    QWheelEvent wheel(QPointF(20, 20), QPointF(20, 20), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    EXPECT_TRUE(QCoreApplication::sendEvent(session->terminal(), &wheel));
    EXPECT_EQ(session->terminal()->scrollOffset(), 0);
    const auto scroll = peer->waitForControl(QStringLiteral("session_scroll"), 1, deadline);
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->value(QStringLiteral("sid")).intValue(), 7);

    // A result for another sid changes nothing; a refusal for ours says so.
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_scroll_result"))},
                       {QStringLiteral("sid"), integer(8)},
                       {QStringLiteral("ok"), boolean(false)}});
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_scroll_result"))},
                       {QStringLiteral("sid"), integer(7)},
                       {QStringLiteral("ok"), boolean(true)}});
    peer->sendPTYOutput(7, "x");
    QTest::qWait(100);
    EXPECT_EQ(session->status()->text(), QStringLiteral("已连接"));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_scroll_result"))},
                       {QStringLiteral("sid"), integer(7)},
                       {QStringLiteral("ok"), boolean(false)}});
    EXPECT_TRUE(waitForStatus(QStringLiteral("暂时无法读取终端历史，请重新滚动重试")));
}

TEST_F(RemoteSession, HerdrNativeTerminalErrorRetriesOnceInCompatibleMode) {
    make(QStringLiteral("herdr"));
    ASSERT_TRUE(start());
    const Map unavailable{
        {QStringLiteral("t"), str(QStringLiteral("error"))},
        {QStringLiteral("message"), str(QStringLiteral("Herdr native terminal unavailable: no id"))}};
    peer->sendControl(unavailable);
    const auto second = peer->waitForControl(QStringLiteral("attach"), 2, deadline);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value(QStringLiteral("nativeTerminal")), boolean(false));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].event, QStringLiteral("terminal.compatible_attach"));
    EXPECT_EQ(diagnostics[0].fields.value(QStringLiteral("cause")), QStringLiteral("native_unavailable"));

    peer->sendControl(unavailable);
    ASSERT_TRUE(waitForStatus(QStringLiteral("终端连接中断")));
    EXPECT_EQ(session->connectionStatus()->detail->text(),
              QStringLiteral("无法接入终端：Herdr native terminal unavailable: no id"));
    EXPECT_EQ(peer->controls(QStringLiteral("attach")).size(), 2);
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[1].fields.value(QStringLiteral("stage")), QStringLiteral("attach"));
    EXPECT_TRUE(session->reconnectButton()->isEnabled());
    EXPECT_FALSE(session->connectionStatus()->retry->isHidden());
}

TEST_F(RemoteSession, ErrorAfterAttachIsRecordedAsConnectedAndCutTo600Characters) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("error"))},
                       {QStringLiteral("message"), str(QString(700, QLatin1Char('x')))}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("终端连接中断")));
    EXPECT_EQ(session->connectionStatus()->detail->text(),
              QStringLiteral("无法接入终端：") + QString(600, QLatin1Char('x')));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].fields.value(QStringLiteral("stage")), QStringLiteral("connected"));
    EXPECT_TRUE(peer->waitForDisconnected(deadline));
    EXPECT_FALSE(session->sid());
}

TEST_F(RemoteSession, ErrorWithoutMessageNamesTheHostsRefusal) {
    make();
    ASSERT_TRUE(start());
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("error"))}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("终端连接中断")));
    EXPECT_EQ(session->connectionStatus()->detail->text(),
              QStringLiteral("无法接入终端：Host 拒绝了终端请求"));
}

TEST_F(RemoteSession, SessionExitEndsTheSessionForGood) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_exit"))},
                       {QStringLiteral("sessionId"), str(QStringLiteral("s1"))},
                       {QStringLiteral("exitCode"), integer(0)}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("远端程序已结束（退出码 0）")));
    EXPECT_TRUE(session->remoteProcessEnded());
    EXPECT_EQ(session->client(), nullptr);
    EXPECT_FALSE(session->reconnectButton()->isEnabled());
    // Nothing was shown: the overlay says so, without a retry.
    EXPECT_TRUE(overlayShown());
    EXPECT_EQ(session->connectionStatus()->detail->text(),
              QStringLiteral("程序未输出内容。请检查此 Host 的 Agent 命令和工作目录。"));
    EXPECT_TRUE(session->connectionStatus()->retry->isHidden());

    session->reconnectClient();
    session->connectionStatus()->onRetry();
    session->activate(false);
    EXPECT_EQ(session->client(), nullptr);
    EXPECT_EQ(server->connectionCount(), 1);
}

TEST_F(RemoteSession, SessionExitAfterOutputHidesTheOverlay) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    peer->sendPTYOutput(7, "bye");
    ASSERT_TRUE(waitFor([&] { return session->receivedRemoteOutput(); }));
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("session_exit"))},
                       {QStringLiteral("sessionId"), str(QStringLiteral("s1"))}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("远端程序已结束")));
    EXPECT_FALSE(overlayShown());
}

TEST_F(RemoteSession, NoFirstScreenInTimeShowsTheTimeout) {
    make(QStringLiteral("herdr"));
    session->setFirstScreenTimeout(std::chrono::milliseconds(300));
    ASSERT_TRUE(start());
    attachOk({{QStringLiteral("nativeTerminal"), boolean(true)}});
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    EXPECT_TRUE(session->isFirstScreenTimerRunning());
    ASSERT_TRUE(waitForStatus(QStringLiteral("终端没有响应")));
    EXPECT_EQ(overlayTitle(), QStringLiteral("终端没有响应"));
    EXPECT_EQ(session->connectionStatus()->detail->text(),
              QStringLiteral("等待终端画面超时。请确认运行中的 Host 已更新、会话仍在线，再点击重连。"));
    EXPECT_EQ(session->client(), nullptr);
    EXPECT_TRUE(peer->waitForDisconnected(deadline));

    // The retry starts a new connection.
    session->connectionStatus()->retry->click();
    EXPECT_NE(server->waitForConnection(deadline), nullptr);
}

TEST_F(RemoteSession, ConnectionLossKeepsTheScreenAndOffersReconnect) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    peer->sendPTYOutput(7, "last screen");
    ASSERT_TRUE(waitFor([&] { return session->receivedRemoteOutput(); }));
    peer->close(1000);
    ASSERT_TRUE(waitForStatus(QStringLiteral("终端连接中断")));
    EXPECT_EQ(session->connectionStatus()->detail->text(), QStringLiteral("连接已断开 · 远端会话保留"));
    EXPECT_TRUE(screenText(*session->terminal()).contains(QStringLiteral("last screen")));
    EXPECT_TRUE(session->reconnectButton()->isEnabled());

    session->reconnectButton()->click();
    TestRelayConnection* second = server->waitForConnection(deadline);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->waitForControl(QStringLiteral("attach"), 1, deadline));
}

// ---- notification routes

namespace {

MacNotificationRoute route(const QString& sessionID, const QString& source, std::optional<double> createdAt) {
    MacNotificationRoute route;
    route.sessionID = sessionID;
    route.source = source;
    route.name = QStringLiteral("codex");
    route.createdAt = createdAt;
    return route;
}

Map sessionListResult(const QString& sessionId, const QString& source, std::optional<double> createdAt) {
    Map session{{QStringLiteral("sessionId"), str(sessionId)}, {QStringLiteral("source"), str(source)}};
    if (createdAt) {
        session.insert(QStringLiteral("createdAt"), MessagePackValue::fromDouble(*createdAt));
    }
    return {{QStringLiteral("t"), str(QStringLiteral("session_list_result"))},
            {QStringLiteral("sessions"), MessagePackValue::fromArray({MessagePackValue::fromMap(session)})}};
}

} // namespace

TEST_F(RemoteSession, RouteIsCheckedAgainstTheSessionListBeforeAttaching) {
    struct Case {
        const char* name;
        MacNotificationRoute route;
        QString listedSource;
        std::optional<double> listedCreatedAt;
        bool attaches;
    };
    const std::vector<Case> cases = {
        {"same pty session", route("s1", "pty", 1000), "pty", 1000, true},
        {"pty session created anew", route("s1", "pty", 1000), "pty", 2000, false},
        {"pty route without creation time", route("s1", "pty", std::nullopt), "pty", 1000, false},
        {"herdr pane whatever its creation", route("s1", "herdr", 1000), "herdr", 5000, true},
        {"other source", route("s1", "herdr", 1000), "pty", 1000, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        make(item.route.source, item.route, 1000);
        start(false);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->waitForControl(QStringLiteral("session_list"), 1, deadline));
        EXPECT_TRUE(session->validatingNotificationTarget());
        EXPECT_TRUE(peer->controls(QStringLiteral("attach")).isEmpty());
        peer->sendControl(sessionListResult(QStringLiteral("s1"), item.listedSource, item.listedCreatedAt));
        if (item.attaches) {
            EXPECT_TRUE(peer->waitForControl(QStringLiteral("attach"), 1, deadline));
            EXPECT_TRUE(session->notificationRouteValidated());
            EXPECT_FALSE(session->routeRejection());
        } else {
            ASSERT_TRUE(waitForStatus(QStringLiteral("会话已失效")));
            EXPECT_EQ(session->routeRejection(),
                      QStringLiteral("此通知对应的会话已结束或已更换，请从会话列表重新打开。"));
            EXPECT_EQ(overlayTitle(), QStringLiteral("会话已失效"));
            EXPECT_FALSE(session->reconnectButton()->isEnabled());
            EXPECT_EQ(session->client(), nullptr);
        }
        session.reset();
    }
}

TEST_F(RemoteSession, RefusedRouteStaysRefusedUntilAnotherRouteArrives) {
    const MacNotificationRoute stale = route("s1", "pty", 1000);
    make(QStringLiteral("pty"), stale, 1000);
    start(false);
    ASSERT_TRUE(peer && peer->waitForControl(QStringLiteral("session_list"), 1, deadline));
    peer->sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 2000));
    ASSERT_TRUE(waitForStatus(QStringLiteral("会话已失效")));

    // A second answer while nothing is being checked changes nothing.
    peer->sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 1000));
    session->disconnect();
    EXPECT_TRUE(session->routeRejection());
    // Retry and a tap with the same route repeat the refusal without connecting.
    session->connectionStatus()->onRetry();
    session->openFromNotification(stale);
    session->activate(false);
    EXPECT_EQ(session->client(), nullptr);
    EXPECT_EQ(server->connectionCount(), 1);
    EXPECT_EQ(overlayTitle(), QStringLiteral("会话已失效"));

    // A tap for another session refuses with its own text and keeps the stored route.
    session->openFromNotification(route("s9", "pty", 1000));
    EXPECT_EQ(session->routeRejection(),
              QStringLiteral("此通知对应的会话与当前窗口不一致，请从会话列表重新打开。"));
    EXPECT_EQ(session->notificationRoute(), stale);

    // Another route for this session clears the refusal and checks on a new connection.
    const MacNotificationRoute fresh = route("s1", "pty", 2000);
    session->openFromNotification(fresh);
    EXPECT_FALSE(session->routeRejection());
    TestRelayConnection* second = server->waitForConnection(deadline);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->waitForControl(QStringLiteral("session_list"), 1, deadline));
    second->sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 2000));
    EXPECT_TRUE(second->waitForControl(QStringLiteral("attach"), 1, deadline));
}

// A refusal that a later route for this session replaces leaves nothing behind: once that route is
// found and the terminal is live, the status is the plain connected one and the chat's notice line
// is empty, whichever way the route had been refused.
TEST_F(RemoteSession, ARouteThatReplacesARefusalLeavesTheConnectedStatus) {
    struct Case {
        const char* name;
        // Refuses the session's first route `stale`, given the first connection.
        std::function<void(TestRelayConnection&)> refuse;
        QString refusal;
    };
    const MacNotificationRoute stale = route("s1", "pty", 1000);
    const std::vector<Case> cases = {
        {"the notified session was replaced",
         [](TestRelayConnection& first) {
             first.sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 2000));
         },
         QStringLiteral("此通知对应的会话已结束或已更换，请从会话列表重新打开。")},
        {"a notification for another session tapped on the live terminal",
         [&](TestRelayConnection& first) {
             first.sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 1000));
             ASSERT_TRUE(first.waitForControl(QStringLiteral("attach"), 1, deadline));
             attachOk();
             ASSERT_TRUE(waitForStatus(QStringLiteral("已连接")));
             session->openFromNotification(route("s9", "pty", 1000));
         },
         QStringLiteral("此通知对应的会话与当前窗口不一致，请从会话列表重新打开。")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const auto profile = server->profile(ConnectionMode::direct);
        session = std::make_unique<TerminalSessionController>(
            agentRecord(QStringLiteral("s1"), QStringLiteral("pty"), 1000), std::nullopt, profile, stale,
            profile, SessionUIPreference::terminal);
        session->view()->resize(960, 600);
        start(false);
        ASSERT_TRUE(peer && peer->waitForControl(QStringLiteral("session_list"), 1, deadline));
        item.refuse(*peer);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitForStatus(QStringLiteral("会话已失效")));
        ASSERT_EQ(session->chatNotice(), item.refusal);
        ASSERT_GT(session->chatView()->noticeHeight(), 0);

        session->openFromNotification(route("s1", "pty", 2000));
        TestRelayConnection* second = server->waitForConnection(deadline);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(second->waitForControl(QStringLiteral("session_list"), 1, deadline));
        second->sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 2000));
        ASSERT_TRUE(second->waitForControl(QStringLiteral("attach"), 1, deadline));
        peer = second;
        attachOk();
        ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
        EXPECT_EQ(session->status()->text(), QStringLiteral("已连接"));
        EXPECT_EQ(session->statusColor(), TerminalSessionController::green());
        EXPECT_FALSE(session->chatNotice());
        EXPECT_EQ(session->chatView()->noticeHeight(), 0);
        EXPECT_FALSE(overlayShown());
        session.reset();
    }
}

TEST_F(RemoteSession, TapWithoutRouteClearsARefusalWithoutConnecting) {
    make(QStringLiteral("pty"), route("s1", "pty", 1000), 1000);
    start(false);
    ASSERT_TRUE(peer && peer->waitForControl(QStringLiteral("session_list"), 1, deadline));
    peer->sendControl(sessionListResult(QStringLiteral("s2"), QStringLiteral("pty"), 1000));
    ASSERT_TRUE(waitForStatus(QStringLiteral("会话已失效")));

    session->openFromNotification(std::nullopt);
    EXPECT_FALSE(session->routeRejection());
    EXPECT_FALSE(session->notificationRoute());
    EXPECT_FALSE(session->chatNotice());
    EXPECT_FALSE(overlayShown());
    EXPECT_TRUE(session->reconnectButton()->isEnabled());
    EXPECT_EQ(session->client(), nullptr);

    // Reconnecting now attaches without a check.
    session->reconnectClient();
    TestRelayConnection* second = server->waitForConnection(deadline);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->waitForControl(QStringLiteral("attach"), 1, deadline));
}

TEST_F(RemoteSession, TapWithTheSameRouteOnABusySessionKeepsItsConnection) {
    const MacNotificationRoute current = route("s1", "pty", 1000);
    make(QStringLiteral("pty"), current, 1000);
    start(false);
    ASSERT_TRUE(peer && peer->waitForControl(QStringLiteral("session_list"), 1, deadline));
    peer->sendControl(sessionListResult(QStringLiteral("s1"), QStringLiteral("pty"), 1000));
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("attach"), 1, deadline));
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    vl::VantraloomClient* client = session->client();
    session->openFromNotification(current);
    EXPECT_EQ(session->client(), client);
    EXPECT_TRUE(session->notificationRouteValidated());

    // disconnect() returns a valid route to unchecked.
    session->disconnect();
    EXPECT_FALSE(session->notificationRouteValidated());
    EXPECT_EQ(session->notificationRoute(), current);
}

TEST(RemoteSessionState, UsesConnectionComparesProfiles) {
    TestRelayServer server;
    const auto profile = server.profile(ConnectionMode::direct);
    TerminalSessionController remote(agentRecord("s1", "pty"), std::nullopt, profile, std::nullopt,
                                     std::nullopt, SessionUIPreference::terminal);
    EXPECT_TRUE(remote.usesConnection(profile));
    EXPECT_FALSE(remote.usesConnection(std::nullopt));
    auto other = profile;
    other.hostName = QStringLiteral("another");
    EXPECT_FALSE(remote.usesConnection(other));

    TerminalSessionController local(agentRecord("s1", "pty"), TerminalLaunch{}, std::nullopt, std::nullopt,
                                    std::nullopt, SessionUIPreference::terminal);
    EXPECT_TRUE(local.usesConnection(std::nullopt));
    EXPECT_FALSE(local.usesConnection(profile));
}

// ---- local sessions

namespace {

std::unique_ptr<TerminalSessionController> localSession(const QString& script) {
    TerminalLaunch launch;
    launch.executable = QStringLiteral("/bin/sh");
    launch.arguments = {QStringLiteral("-c"), script};
    launch.detachHint = QStringLiteral("Ctrl-] to detach");
    auto session = std::make_unique<TerminalSessionController>(agentRecord("local-1", "pty"), launch,
                                                               std::nullopt, std::nullopt, std::nullopt,
                                                               SessionUIPreference::terminal);
    session->setEnvironment({{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                             {QStringLiteral("HOME"), QDir::homePath()}});
    session->view()->resize(960, 600);
    return session;
}

} // namespace

TEST(LocalSession, ShowsTheChildsOutputAndItsCleanExit) {
    // The child ends only when the test lets it, so a slow machine cannot skip the live state.
    QTemporaryDir dir;
    const QString go = dir.filePath(QStringLiteral("go"));
    auto session = localSession(
        QStringLiteral("echo local hello; while [ ! -e '%1' ]; do sleep 0.02; done; exit 0").arg(go));
    session->activate(false);
    EXPECT_TRUE(session->isLocalChildRunning());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return screenText(*session->terminal()).contains(QStringLiteral("local hello")); }, deadline));
    EXPECT_TRUE(session->connectionStatus()->isHidden());
    EXPECT_EQ(session->status()->text(), QStringLiteral("已连接"));
    QFile(go).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return session->status()->text() == QStringLiteral("已断开 · 会话保留"); }, deadline));
    EXPECT_TRUE(session->connectionStatus()->isHidden());
    EXPECT_TRUE(session->reconnectButton()->isEnabled());
}

TEST(LocalSession, AChildThatEndsBeforeItsFirstScreenSaysSo) {
    auto session = localSession(QStringLiteral("exit 3"));
    session->activate(false);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session->status()->text() == QStringLiteral("连接已结束"); }, deadline));
    EXPECT_FALSE(session->connectionStatus()->isHidden());
    EXPECT_EQ(session->connectionStatus()->title->text(), QStringLiteral("终端连接已结束"));
    EXPECT_FALSE(session->isFirstScreenTimerRunning());
}

TEST(LocalSession, AProgramThatCannotStartIsAFailure) {
    TerminalLaunch launch;
    launch.executable = QStringLiteral("/nonexistent/vl");
    TerminalSessionController session(agentRecord("local-1", "pty"), launch, std::nullopt, std::nullopt,
                                      std::nullopt, SessionUIPreference::terminal);
    session.activate(false);
    EXPECT_EQ(session.status()->text(), QStringLiteral("终端连接中断"));
    EXPECT_EQ(session.connectionStatus()->detail->text(),
              QStringLiteral("无法启动本机终端连接。请检查 VL 或 Herdr 是否已安装。"));
}

// ---- attachments

namespace {

QByteArray pngBytes(QColor color) {
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

Map uploadResult(const Map& upload, std::optional<QString> path, std::optional<QString> error = {}) {
    Map reply{{QStringLiteral("t"), str(QStringLiteral("session_upload_result"))},
              {QStringLiteral("sessionId"), str(QStringLiteral("s1"))},
              {QStringLiteral("id"), upload.value(QStringLiteral("id"))}};
    if (path) {
        reply.insert(QStringLiteral("path"), str(*path));
    }
    if (error) {
        reply.insert(QStringLiteral("error"), str(*error));
    }
    return reply;
}

} // namespace

TEST_F(RemoteSession, AttachmentsAreUploadedAndTypedWithTheCaptionOnlyWhenReady) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    EXPECT_TRUE(session->attachmentStrip()->isHidden());

    const QByteArray png = pngBytes(Qt::red);
    session->addAttachments({vl::TerminalImageSource::clipboard(png)});
    EXPECT_FALSE(session->attachmentStrip()->isHidden());
    EXPECT_EQ(session->attachmentStrip()->height(), 124);
    const auto upload = peer->waitForControl(QStringLiteral("session_upload"), 1, deadline);
    ASSERT_TRUE(upload);
    const QString id = *upload->value(QStringLiteral("id")).asString();
    EXPECT_EQ(id, id.toUpper());
    EXPECT_TRUE(vl::UUIDText::parse(id));
    EXPECT_EQ(upload->value(QStringLiteral("sessionId")), str(QStringLiteral("s1")));
    EXPECT_EQ(upload->value(QStringLiteral("mime")), str(QStringLiteral("image/png")));
    ASSERT_TRUE(upload->value(QStringLiteral("data")).asBinary());
    EXPECT_FALSE(upload->contains(QStringLiteral("fileName")));

    // The caption and an Enter while the upload runs: nothing is typed yet.
    session->attachmentComposer()->input()->setText(QStringLiteral("look at this"));
    EXPECT_EQ(session->attachments()->draft(), QStringLiteral("look at this"));
    session->submitCaption();
    EXPECT_TRUE(session->attachments()->pendingSubmission());
    EXPECT_TRUE(session->holdsUnconfirmedSend());
    QTest::qWait(50);
    EXPECT_FALSE(peer->waitForFrame(Frame::Kind::ptyInput, 1, 50));

    peer->sendControl(uploadResult(*upload, QStringLiteral("/uploads/shot one.png")));
    const auto typed = peer->waitForFrame(Frame::Kind::ptyInput, 1, deadline);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->sid, 7);
    EXPECT_EQ(QString::fromUtf8(typed->data),
              QStringLiteral("look at this [Image: /uploads/shot one.png] \r"));
    ASSERT_TRUE(waitFor([&] { return session->attachments()->items().isEmpty(); }));
    EXPECT_TRUE(session->attachments()->draft().isEmpty());
    EXPECT_TRUE(session->attachmentStrip()->isHidden());
    EXPECT_FALSE(session->holdsUnconfirmedSend());
}

TEST_F(RemoteSession, UploadResultsSettleEachTileAndDisconnectMakesUploadsUnknown) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    session->addAttachments({vl::TerminalImageSource::clipboard(pngBytes(QColor(0x3a, 0x7b, 0xd5))),
                             vl::TerminalImageSource::clipboard(pngBytes(QColor(0x30, 0xd1, 0x58))),
                             vl::TerminalImageSource::clipboard(pngBytes(QColor(0xff, 0x9f, 0x0a)))});
    // The images are prepared in parallel, so their uploads may leave in any order: each one is
    // matched to its tile by the id it carries.
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("session_upload"), 3, deadline));
    const auto uploadFor = [&](int tile) -> std::optional<Map> {
        const auto id = vl::UUIDText::string(session->attachments()->items()[tile].id);
        for (const auto& upload : peer->controls(QStringLiteral("session_upload"))) {
            if (upload.value(QStringLiteral("id")) == str(id)) {
                return upload;
            }
        }
        return std::nullopt;
    };
    ASSERT_EQ(session->attachments()->items().size(), 3);
    const auto first = uploadFor(0);
    const auto second = uploadFor(1);
    const auto third = uploadFor(2);
    ASSERT_TRUE(first && second && third);
    peer->sendControl(uploadResult(*first, QStringLiteral("/uploads/a.png")));
    peer->sendControl(uploadResult(*third, std::nullopt, QStringLiteral("disk full")));
    session->attachmentComposer()->input()->setText(QStringLiteral("这是登录页的截图"));
    using Kind = vl::TerminalAttachments::State::Kind;
    ASSERT_TRUE(waitFor([&] {
        const auto& items = session->attachments()->items();
        return items.size() == 3 && items[0].state.kind == Kind::ready && items[2].state.kind == Kind::failed;
    }));
    EXPECT_EQ(session->attachments()->items()[1].state.kind, Kind::uploading);
    // Enter is blocked by the failed tile.
    session->terminal()->send("\r");
    EXPECT_EQ(session->attachments()->error(),
              QStringLiteral("图片尚未就绪或发送未成功，请检查附件状态后再按回车。"));
    session->view()->show();
    QTest::qWait(200);
    vltest::saveSnapshot(*session->view(), QStringLiteral("attachment-bar"));
    session->view()->hide();

    session->disconnect();
    EXPECT_EQ(session->attachments()->items()[1].state.kind, Kind::unknown);
    EXPECT_EQ(session->attachments()->items()[1].state.text,
              QStringLiteral("连接已断开，结果未知；请确认后再决定"));
}

// The images button's picker, as the user meets it: a modal file picker over the session's window;
// the images confirmed in it join the queue in the picker's order, a cancel adds nothing.
TEST_F(RemoteSession, TheImagesButtonAddsTheImagesPickedInItsPicker) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    session->view()->show();
    QTemporaryDir folder;
    for (const auto& [name, color] :
         {std::pair{"blue.png", QColor(0x3a, 0x7b, 0xd5)}, {"red.png", Qt::red}}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pngBytes(color));
    }
    QPushButton* images = nullptr;
    for (QPushButton* button : session->view()->findChildren<QPushButton*>()) {
        if (button->accessibleName() == QStringLiteral("添加图片")) {
            images = button;
        }
    }
    ASSERT_NE(images, nullptr);

    bool picked = false;
    const auto pick = vltest::whenShown<QFileDialog>(QStringLiteral("添加图片"), [&](QFileDialog* picker) {
        EXPECT_EQ(picker->parentWidget(), session->view());
        EXPECT_EQ(picker->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFiles);
        EXPECT_EQ(picker->labelText(QFileDialog::Accept), QStringLiteral("添加"));
        ASSERT_EQ(picker->nameFilters().size(), 1);
        EXPECT_TRUE(picker->nameFilters()[0].startsWith(QStringLiteral("图片 (*.")));
        EXPECT_TRUE(picker->nameFilters()[0].contains(QStringLiteral(" *.png")));
        picker->setDirectory(folder.path());
        vltest::saveSnapshot(*picker, QStringLiteral("image-picker"));
        picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(QStringLiteral("\"red.png\" \"blue.png\""));
        QPushButton* add = nullptr;
        for (QPushButton* button : picker->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("添加")) {
                add = button;
            }
        }
        ASSERT_NE(add, nullptr);
        add->click();
        picked = true;
    });
    images->click();
    ASSERT_TRUE(waitFor([&] { return picked; }));
    ASSERT_TRUE(waitFor([&] { return session->attachments()->items().size() == 2; }));
    const auto& items = session->attachments()->items();
    EXPECT_EQ(items[0].source,
              vl::TerminalImageSource::file(QUrl::fromLocalFile(folder.filePath("red.png"))));
    EXPECT_EQ(items[1].source,
              vl::TerminalImageSource::file(QUrl::fromLocalFile(folder.filePath("blue.png"))));
    EXPECT_TRUE(
        waitFor([&] { return vltest::shownDialog<QFileDialog>(QStringLiteral("添加图片")) == nullptr; }));

    bool cancelled = false;
    const auto cancel = vltest::whenShown<QFileDialog>(QStringLiteral("添加图片"), [&](QFileDialog* picker) {
        picker->setDirectory(folder.path());
        picker->selectFile(QStringLiteral("blue.png"));
        picker->reject();
        cancelled = true;
    });
    images->click();
    ASSERT_TRUE(waitFor([&] { return cancelled; }));
    QTest::qWait(50);
    EXPECT_EQ(session->attachments()->items().size(), 2);
    session->view()->hide();
}

// Whatever ends a session while its picker is open, the picker goes with it, and its answer never
// reaches the session.
TEST_F(RemoteSession, EndingTheSessionClosesItsImagePicker) {
    make();
    ASSERT_TRUE(start());
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    session->view()->show();

    // Closed for good: the picker closes.
    bool closed = false;
    const auto closing = vltest::whenShown<QFileDialog>(QStringLiteral("添加图片"), [&](QFileDialog* picker) {
        QPointer<QFileDialog> open(picker);
        session->close();
        EXPECT_TRUE(waitFor([&] { return !open || !open->isVisible(); }))
            << "the picker outlived its session";
        if (open && open->isVisible()) {
            open->reject();
        }
        closed = true;
    });
    session->addImages();
    ASSERT_TRUE(waitFor([&] { return closed; }));

    // Dropped by its owner: the picker goes with the session's view.
    bool dropped = false;
    const auto dropping =
        vltest::whenShown<QFileDialog>(QStringLiteral("添加图片"), [&](QFileDialog* picker) {
            QPointer<QFileDialog> open(picker);
            session.reset();
            EXPECT_TRUE(open.isNull());
            dropped = true;
        });
    session->addImages();
    ASSERT_TRUE(waitFor([&] { return dropped; }));
    QTest::qWait(50);
    EXPECT_EQ(vltest::shownDialog<QFileDialog>(QStringLiteral("添加图片")), nullptr);
}

// ---- surfaces

namespace {

int openConnections(const TestRelayServer& server) {
    int open = 0;
    for (int i = 0; i < server.connectionCount(); ++i) {
        open += server.connection(i)->isConnected();
    }
    return open;
}

} // namespace

TEST_F(RemoteSession, OnlyTheVisibleSurfaceHoldsAConnection) {
    const auto profile = server->profile(ConnectionMode::direct);
    session = std::make_unique<TerminalSessionController>(
        agentRecord(QStringLiteral("s1"), QStringLiteral("pty")), std::nullopt, profile, std::nullopt,
        profile, SessionUIPreference::terminal);
    ASSERT_TRUE(session->hasChatSurface());
    EXPECT_FALSE(session->isShowingChat());
    session->activate(false);
    ASSERT_TRUE(waitFor([&] { return openConnections(*server) == 1; }));

    session->selectChat(true);
    EXPECT_EQ(session->client(), nullptr);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 2 && openConnections(*server) == 1; }));
    EXPECT_TRUE(session->terminalContainer()->isHidden());
    EXPECT_FALSE(session->chatSurface()->isHidden());

    session->selectChat(false);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 3 && openConnections(*server) == 1; }));
    EXPECT_TRUE(server->connection(2)->waitForControl(QStringLiteral("attach"), 1, deadline));
    EXPECT_NE(session->client(), nullptr);
}

TEST_F(RemoteSession, AnUnavailableChatFallsBackToTheTerminal) {
    server->answer(QStringLiteral("agent_chat_list"),
                   {{QStringLiteral("t"), str(QStringLiteral("agent_chat_list_result"))},
                    {QStringLiteral("conversations"), MessagePackValue::fromArray({})}});
    const auto profile = server->profile(ConnectionMode::direct);
    session = std::make_unique<TerminalSessionController>(
        agentRecord(QStringLiteral("herdr:p1"), QStringLiteral("herdr")), std::nullopt, profile, std::nullopt,
        profile, SessionUIPreference::automatic);
    EXPECT_TRUE(session->isShowingChat()) << "a Herdr pane opens in chat for auto";
    session->activate(false);
    ASSERT_TRUE(waitFor([&] { return !session->isShowingChat(); }));
    EXPECT_EQ(session->chatNotice(), QStringLiteral("此会话没有可读取的 Agent 对话记录，请使用终端"));
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 2 && openConnections(*server) == 1; }));
    EXPECT_TRUE(server->connection(1)->waitForControl(QStringLiteral("attach"), 1, deadline));
}

TEST_F(RemoteSession, AChatThatGivesUpKeepsTheDraftAndTheTerminalSaysWhy) {
    server->answer(QStringLiteral("agent_chat_list"),
                   {{QStringLiteral("t"), str(QStringLiteral("agent_chat_list_result"))},
                    {QStringLiteral("conversations"), MessagePackValue::fromArray({})}});
    const auto profile = server->profile(ConnectionMode::direct);
    session = std::make_unique<TerminalSessionController>(
        agentRecord(QStringLiteral("s1"), QStringLiteral("pty")), std::nullopt, profile, std::nullopt,
        profile, SessionUIPreference::chat);
    ASSERT_TRUE(session->isShowingChat());
    session->view()->resize(960, 600);
    session->view()->show();
    const QString reason = QStringLiteral("此会话没有可读取的 Agent 对话记录，请使用终端");
    // Typed while the chat still connects.
    QTest::keyClicks(session->chatView()->composer(), QStringLiteral("half a thought"));
    session->activate(false);
    ASSERT_TRUE(waitFor([&] { return !session->isShowingChat(); }));
    EXPECT_EQ(session->chatSession()->composer().draft, QStringLiteral("half a thought"));

    // Once the terminal is live, its status still says why it shows instead of the chat.
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 2; }));
    peer = server->connection(1);
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("attach"), 1, deadline));
    attachOk();
    ASSERT_TRUE(waitFor([&] { return session->sid() == 7; }));
    EXPECT_EQ(session->status()->text(), reason);
    vltest::saveSnapshot(*session->view(), QStringLiteral("terminal-after-chat-fallback"));

    // Back in the chat, the draft is in the composer as it was typed.
    session->selectChat(true);
    ASSERT_TRUE(waitFor(
        [&] { return session->chatView()->composer()->toPlainText() == QStringLiteral("half a thought"); }));
}

TEST_F(RemoteSession, ASlashCommandWaitsForTheFirstScreenAndIsTypedWithoutEnter) {
    const auto profile = server->profile(ConnectionMode::direct);
    session = std::make_unique<TerminalSessionController>(
        agentRecord(QStringLiteral("s1"), QStringLiteral("pty")), std::nullopt, profile, std::nullopt,
        profile, SessionUIPreference::chat);
    session->forwardNativeCommand(QStringLiteral("not a command"));
    EXPECT_TRUE(session->isShowingChat());
    session->forwardNativeCommand(QStringLiteral("/compact"));
    EXPECT_FALSE(session->isShowingChat());
    EXPECT_EQ(session->pendingNativeCommand(), QStringLiteral("/compact"));
    peer = server->waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("attach"), 1, deadline));
    attachOk();
    const auto typed = peer->waitForFrame(Frame::Kind::ptyInput, 1, deadline);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->data, QByteArray("/compact"));
    EXPECT_FALSE(session->pendingNativeCommand());
}
