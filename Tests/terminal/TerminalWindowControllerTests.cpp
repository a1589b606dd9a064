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
#include <QWebEnginePage>
#include <QWindow>
#include <gtest/gtest.h>
#include <signal.h>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::MessagePackValue;
using vl::SessionUIPreference;
using vl::TerminalSessionController;
using vl::TerminalWindowController;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

constexpr int deadline = 60000;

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
    // 960 x 660, unless the screen is smaller.
    const QSize room = window->screen()->availableGeometry().size();
    EXPECT_EQ(window->size().boundedTo(room), QSize(960, 660).boundedTo(room));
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

TEST(WindowPlacement, CascadesFromTheLastWindowAndStaysOnTheScreen) {
    const QRect screen(0, 0, 1600, 1000);
    const QRect right(1600, 0, 1920, 1080); // a second monitor right of the first
    const QSize size(960, 660);
    struct Case {
        const char* name;
        std::optional<QRect> previous;
        QRect available;
        QRect expected;
    };
    for (const Case& c : {
             Case{"the first window is centred", std::nullopt, screen, QRect(QPoint(320, 170), size)},
             Case{"the next one a step down and right", QRect(QPoint(320, 170), size), screen,
                  QRect(QPoint(348, 198), size)},
             Case{"past the bottom it starts again at the top", QRect(QPoint(320, 330), size), screen,
                  QRect(QPoint(0, 0), size)},
             Case{"past the right edge too", QRect(QPoint(630, 10), size), screen, QRect(QPoint(0, 0), size)},
             Case{"on the monitor of the last window", QRect(QPoint(1700, 50), size), right,
                  QRect(QPoint(1728, 78), size)},
             Case{"a screen smaller than the window", std::nullopt, QRect(0, 0, 800, 600),
                  QRect(0, 0, 800, 600)},
         }) {
        EXPECT_EQ(TerminalWindowController::cascadedFrame(c.previous, size, c.available), c.expected)
            << c.name;
    }
}

TEST_F(Window, ANewWindowCascadesFromTheLastOne) {
    auto session = std::make_unique<TerminalSessionController>(
        agent(QStringLiteral("/srv/other")), std::nullopt, server.profile(ConnectionMode::direct),
        std::nullopt, std::nullopt, SessionUIPreference::terminal);
    TerminalWindowController second(std::move(session));
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    // A step below and right of the first, where the screen has room for it; else at its top left.
    const QRect available = window->screen()->availableGeometry();
    const QRect first = window->frameGeometry();
    const QPoint step(TerminalWindowController::cascadeStep, TerminalWindowController::cascadeStep);
    if (available.contains(first.translated(step)))
        EXPECT_EQ(second.frameGeometry().topLeft(), first.topLeft() + step);
    else
        EXPECT_EQ(second.frameGeometry().topLeft(), available.topLeft());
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

// A window over a remote session that has chat settings, shown on `preference`'s surface.
struct ChatWindow : ::testing::Test {
    void open(SessionUIPreference preference) {
        server.setSecret(QStringLiteral("pw"));
        const auto profile = server.profile(ConnectionMode::direct);
        auto owned = std::make_unique<TerminalSessionController>(
            agent(QStringLiteral("/srv/app")), std::nullopt, profile, std::nullopt, profile, preference);
        session = owned.get();
        window = std::make_unique<TerminalWindowController>(std::move(owned));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    TestRelayServer server;
    TerminalSessionController* session = nullptr;
    std::unique_ptr<TerminalWindowController> window;
};

// The chat's web view is made only when the chat is first shown, and kept from then on. It draws
// its page in software and is painted like any other widget: the window stays a plain widget window
// on the same native window, before and after the chat showed (composited through OpenGL it would
// be made anew, and composite every frame the terminal draws).
TEST_F(ChatWindow, StaysTheSamePlainWidgetWindowWhenTheChatIsShown) {
    open(SessionUIPreference::terminal);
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
    EXPECT_TRUE(window->findChildren<QWebEngineView*>().isEmpty());
    EXPECT_EQ(window->windowHandle()->surfaceType(), QSurface::RasterSurface);
    const WId native = window->winId();

    // The chat works when it is shown: its page loads and says ready.
    session->selectChat(true);
    QPointer<vl::WebView> web = session->chatView()->web();
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return session->chatView()->isReady(); }, deadline));
    QTest::qWait(200);
    vltest::saveSnapshot(*window, QStringLiteral("terminal-window-chat-first-shown"));
    EXPECT_EQ(window->windowHandle()->surfaceType(), QSurface::RasterSurface);
    EXPECT_EQ(window->winId(), native);

    session->selectChat(false);
    EXPECT_EQ(session->chatView()->web(), web.data());
}

// The chat's render process may end while the terminal is in front (the system ends it, or it
// crashes): the page is loaded again at once, behind the terminal, and is ready when the chat is
// next shown.
TEST_F(ChatWindow, ThePageComesBackWhenItsRenderProcessEndedWhileHidden) {
    open(SessionUIPreference::chat);
    vl::MacAgentChatView* chat = session->chatView();
    ASSERT_NE(chat, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat->isReady(); }, deadline));

    session->selectChat(false);
    ASSERT_FALSE(chat->isVisible());
    const qint64 pid = chat->web()->page()->renderProcessPid();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat->isReady(); }, deadline));
    EXPECT_TRUE(QTest::qWaitFor([&] { return chat->isReady(); }, deadline));
    EXPECT_FALSE(chat->isVisible());
    EXPECT_NE(chat->web()->page()->renderProcessPid(), pid);

    session->selectChat(true);
    EXPECT_TRUE(chat->isReady());
    if (!vltest::snapshotFolder().isEmpty()) {
        QTest::qWait(200);
        vltest::saveSnapshot(*window, QStringLiteral("terminal-window-chat-after-its-render-process-ended"));
    }
}
