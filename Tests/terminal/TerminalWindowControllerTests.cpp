#include "Support/Snapshot.h"
#include "terminal/TerminalWindowController.h"

#include "Support/TestRelayServer.h"
#include "Support/UrlRecorder.h"
#include "chat/MacAgentChatView.h"
#include "platform/WebView.h"
#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalStatusView.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::MessagePackValue;
using vl::SessionUIPreference;
using vl::TerminalSessionController;
using vl::TerminalWindowController;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

constexpr int deadline = 20000;

AgentRecord agent(std::optional<QString> workspace) {
    AgentRecord record;
    record.sessionId = QStringLiteral("pty-42");
    record.source = QStringLiteral("pty");
    record.name = QStringLiteral("claude · fix login");
    record.workspace = workspace;
    record.status = QStringLiteral("working");
    return record;
}

struct Window : ::testing::Test {
    void SetUp() override {
        server.setSecret(QStringLiteral("pw"));
        auto profile = server.profile(ConnectionMode::direct);
        profile.hostName = QStringLiteral("build-box");
        auto session = std::make_unique<TerminalSessionController>(
            agent(QStringLiteral("/srv/app")), std::nullopt, profile, std::nullopt, std::nullopt,
            SessionUIPreference::terminal);
        window = std::make_unique<TerminalWindowController>(std::move(session));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    TestRelayConnection* attach() {
        window->session()->activate(true);
        TestRelayConnection* peer = server.waitForConnection(deadline);
        if (!peer || !peer->waitForControl(QStringLiteral("attach"), 1, deadline)) {
            return nullptr;
        }
        return peer;
    }

    TestRelayServer server;
    std::unique_ptr<TerminalWindowController> window;
};

} // namespace

TEST_F(Window, HasItsSizeTitleAndDarkTerminal) {
    EXPECT_EQ(window->size(), QSize(960, 660));
    EXPECT_EQ(window->minimumSize(), QSize(600, 360));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("claude · fix login — build-box · /srv/app"));
    EXPECT_LT(window->palette().color(QPalette::Window).lightnessF(), 0.2);
}

TEST(WindowTitle, ALocalSessionShowsOnlyItsWorkspaceOrId) {
    vl::TerminalLaunch launch;
    launch.executable = QStringLiteral("/bin/true");
    TerminalSessionController withWorkspace(agent(QStringLiteral("/home/me/app")), launch, std::nullopt,
                                            std::nullopt, std::nullopt, SessionUIPreference::terminal);
    EXPECT_EQ(TerminalWindowController::titleFor(withWorkspace),
              QStringLiteral("claude · fix login — /home/me/app"));
    TerminalSessionController withoutWorkspace(agent(std::nullopt), launch, std::nullopt, std::nullopt,
                                               std::nullopt, SessionUIPreference::terminal);
    EXPECT_EQ(TerminalWindowController::titleFor(withoutWorkspace),
              QStringLiteral("claude · fix login — pty-42"));
}

TEST_F(Window, ShowsWaitingLiveAndFailedStates) {
    window->session()->activate(true);
    TestRelayConnection* peer = server.waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("attach"), 1, deadline));
    QTest::qWait(100);
    vltest::saveSnapshot(*window, QStringLiteral("terminal-waiting"));

    peer->sendControl({{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("attach_ok"))},
                       {QStringLiteral("sessionId"), MessagePackValue::fromString(QStringLiteral("pty-42"))},
                       {QStringLiteral("sid"), MessagePackValue::fromInt(3)}});
    peer->sendPTYOutput(3, "\x1b[1;32m$\x1b[0m claude --resume\r\n"
                           "\x1b[36m●\x1b[0m Reading src/login.ts\r\n"
                           "\x1b[33m●\x1b[0m Edited 2 files, 14 lines changed\r\n"
                           "  \x1b[2m所有测试通过\x1b[0m\r\n> ");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->session()->status()->text() == QStringLiteral("已连接"); }, deadline));
    QTest::qWait(100);
    vltest::saveSnapshot(*window, QStringLiteral("terminal-live"));

    peer->close(1000);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->session()->status()->text() == QStringLiteral("终端连接中断"); }, deadline));
    QTest::qWait(100);
    vltest::saveSnapshot(*window, QStringLiteral("terminal-failed"));
}

TEST_F(Window, ClosingDisconnectsUnlessTheSessionIsBeingMoved) {
    TestRelayConnection* peer = attach();
    ASSERT_NE(peer, nullptr);
    int closes = 0;
    window->onClose = [&] { ++closes; };
    window->releasing = true;
    window->close();
    EXPECT_EQ(closes, 1);
    EXPECT_NE(window->session()->client(), nullptr);
    auto session = window->takeSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->view()->parent(), nullptr);

    auto second = std::make_unique<TerminalWindowController>(std::move(session));
    second->show();
    second->close();
    EXPECT_EQ(second->session()->client(), nullptr);
    EXPECT_TRUE(peer->waitForDisconnected(deadline));
}

// A web view turns its whole window into one composited through OpenGL (in software where there is
// no GPU, for every frame the terminal draws): the chat's web view is made only when the chat is
// first shown, and kept from then on.
TEST(WindowComposition, StaysAPlainWidgetWindowUntilTheChatIsShown) {
    TestRelayServer server;
    server.setSecret(QStringLiteral("pw"));
    const auto profile = server.profile(ConnectionMode::direct);
    auto owned =
        std::make_unique<TerminalSessionController>(agent(QStringLiteral("/srv/app")), std::nullopt, profile,
                                                    std::nullopt, profile, SessionUIPreference::terminal);
    TerminalSessionController* session = owned.get();
    TerminalWindowController window(std::move(owned));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    session->activate(true);
    TestRelayConnection* peer = server.waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("attach"), 1, deadline));
    peer->sendControl({{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("attach_ok"))},
                       {QStringLiteral("sessionId"), MessagePackValue::fromString(QStringLiteral("pty-42"))},
                       {QStringLiteral("sid"), MessagePackValue::fromInt(3)}});
    peer->sendPTYOutput(3, "output while the chat was never opened\r\n");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session->status()->text() == QStringLiteral("已连接"); }, deadline));

    ASSERT_NE(session->chatView(), nullptr);
    EXPECT_EQ(session->chatView()->web(), nullptr);
    EXPECT_TRUE(window.findChildren<QWebEngineView*>().isEmpty());
    EXPECT_EQ(window.windowHandle()->surfaceType(), QSurface::RasterSurface);

    // The chat works when it is shown: its page loads and says ready.
    session->selectChat(true);
    QPointer<vl::WebView> web = session->chatView()->web();
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return session->chatView()->isReady(); }, deadline));
    QTest::qWait(200);
    vltest::saveSnapshot(window, QStringLiteral("terminal-window-chat-first-shown"));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // On a real display the web view brings OpenGL composition (the offscreen platform has none).
        EXPECT_EQ(window.windowHandle()->surfaceType(), QSurface::OpenGLSurface);
    }

    session->selectChat(false);
    EXPECT_EQ(session->chatView()->web(), web.data());
}
