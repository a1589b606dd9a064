// The built program itself, as the run command starts it: it comes up, answers on its app-control
// socket, and a termination signal ends it cleanly, taking the socket with it.
#include "BuiltProgram.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Support/ChildTestProcess.h"
#include "Support/HelperProcess.h"
#include "Support/ProcessStatus.h"
#include "Support/SampleRepository.h"
#include "Support/Snapshot.h"
#include "Support/TestChatHost.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"
#include "Support/X11Windows.h"
#include "platform/DesktopIdentity.h"
#include "platform/Paths.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include <csignal>

using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

// Points of each window's own layout, from its top-left corner.
constexpr QPoint mainWindowFirstRow{160, 165};
constexpr QPoint filesWindowImageRow{98, 121};
// The "改动" button sits in the terminal window's status bar, right of the middle.
QPoint terminalChangesButton(const QRect& window) {
    return {window.width() - 333, window.height() - 25};
}

// Saves the relay's profile (Host "Studio") in the Secret Service as the program's one connection
// and makes it the active one, with notifications off and `settings` stored beside.
void saveActiveProfile(TestRelayServer& server, const QMap<QString, QVariant>& settings = {}) {
    vl::ConnectionSettings profile = server.profile(vl::ConnectionMode::direct);
    profile.hostID = "studio";
    profile.hostName = "Studio";
    vltest::saveActiveProfile(profile, settings);
}

// The started program's windows as the user meets them: clicked through the desktop helper and
// saved where screenshots go, under names starting with `prefix`.
struct ProgramOnDisplay {
    ProgramOnDisplay(const vltest::X11Windows& display, const QString& prefix)
        : display(display), prefix(prefix), screen(display.screen()) {}

    void screenshot(const QString& name) const {
        const QString shots = vltest::snapshotFolder();
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            display.grab(screen).save(shots + "/" + prefix + name + ".png");
        }
    }

    // Every click lands inside a window the test has found on the display by its title, at a
    // point of that window's own layout: a window that is late or placed elsewhere is waited for,
    // never missed.
    void clickIn(const QRect& window, QPoint offset, const QString& id) {
        const QPoint at = window.topLeft() + offset;
        const QJsonObject clicked = helper.call(id, {{"op", "pointer"},
                                                     {"x", double(at.x()) / screen.width()},
                                                     {"y", double(at.y()) / screen.height()},
                                                     {"action", "click"}});
        EXPECT_FALSE(clicked.contains("error")) << QJsonDocument(clicked).toJson().toStdString();
    }

    // A row or tree item exists only once the program has taken in the Host's answer, which no
    // outside sign shows: such a click is repeated until what it does has happened (a click on a
    // row not drawn yet does nothing, one on a row already chosen changes nothing).
    bool clickUntil(const QRect& window, QPoint offset, const QString& id,
                    const std::function<bool()>& done) {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            clickIn(window, offset, id);
            if (QTest::qWaitFor(done, 3000)) {
                return true;
            }
        }
        screenshot("failed-click-" + id);
        return false;
    }

    const vltest::X11Windows& display;
    const QString prefix;
    const QRect screen;
    vldtest::HelperProcess helper;
};

TEST(ApplicationLaunch, TheBuiltProgramAnswersItsControlSocketAndEndsCleanlyOnATerminationSignal) {
    // A home of its own, so that the program's files and socket are this test's alone.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        environment.remove(name);
    }
    QProcess program;
    ASSERT_TRUE(vltest::startBuiltProgram(program, environment)) << program.errorString().toStdString();

    const QString socketPath = home.filePath(".vantraloom/app-control.sock");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QFileInfo::exists(socketPath) || program.state() != QProcess::Running; }, 60000));
    ASSERT_EQ(program.state(), QProcess::Running) << "exit code " << program.exitCode();
    ASSERT_TRUE(QFileInfo::exists(socketPath));

    // The socket's file is there once it is bound, a moment before the program listens on it.
    QLocalSocket control;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (control.state() == QLocalSocket::UnconnectedState) {
                control.connectToServer(socketPath);
            }
            return control.waitForConnected(100);
        },
        10000))
        << control.errorString().toStdString();
    control.write(R"({"version":1,"action":"status"})"
                  "\n");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control.canReadLine() || control.state() != QLocalSocket::ConnectedState; }, 30000));
    const QJsonObject reply = QJsonDocument::fromJson(control.readLine()).object();
    EXPECT_EQ(reply.value("ok"), true) << QJsonDocument(reply).toJson().toStdString();
    const QJsonObject data = reply.value("data").toObject();
    EXPECT_TRUE(data.contains("relay"));
    EXPECT_TRUE(data.contains("sharing"));
    control.disconnectFromServer();

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socketPath));
}

// The program as a new user meets it: a profile saved in the Secret Service points at a relay; the
// main window lists that Host's sessions; a click opens one in a terminal window that shows the
// Host's output and sends typed keys to it; its "改动" button opens the files window on the session's
// git changes, where a changed image is compared; a termination signal ends the program cleanly and
// the log says so.
// Runs in a session of its own (home, bus, keyring, display), since it saves the application's own
// profile item; the clicks and keys go through the desktop helper.
TEST(ApplicationLaunchInOwnSession, ListsASavedHostsSessionsOpensOneAndTypesIntoIt) {
    if (!vltest::isChild("app-launch"))
        GTEST_SKIP() << "runs only as the child process of ApplicationLaunch.ASavedProfile…";
    TestRelayServer server;
    server.setSecret("pw");
    MessagePackValue::Array sessions;
    for (const auto& [id, status, name] :
         {std::tuple{"7", "approval", "Fix the build"}, std::tuple{"8", "working", "Write docs"}}) {
        sessions.append(MessagePackValue::fromMap({{"sessionId", str(id)},
                                                   {"command", str("zsh")},
                                                   {"status", str(status)},
                                                   {"name", str(name)},
                                                   {"preview", str("last output line")}}));
    }
    server.answer("session_list",
                  {{"t", str("session_list_result")}, {"sessions", MessagePackValue::fromArray(sessions)}});
    // Session 7 works in a git repository the Host serves to the files window.
    vltest::SampleRepository repository;
    ASSERT_TRUE(repository.isValid()) << repository.errorText().toStdString();
    vltest::TestWorkspaceHost workspace(server, repository.root(), "7");
    server.on("attach", [](TestRelayConnection& connection, const MessagePackValue::Map& request) {
        connection.sendControl({{"t", str("attach_ok")},
                                {"sessionId", request.value("sessionId")},
                                {"sid", MessagePackValue::fromInt(7)}});
    });
    saveActiveProfile(server);

    const QProcessEnvironment environment = vltest::displayedProgramEnvironment();
    QProcess program;
    ASSERT_TRUE(vltest::startBuiltProgram(program, environment)) << program.errorString().toStdString();

    // The model's connection asks for the session list (the notification monitor has one of its own).
    const auto askedForSessions = [&] {
        for (int i = 0; i < server.connectionCount(); ++i) {
            TestRelayConnection* connection = server.connection(i);
            if (connection && connection->isAuthenticated() &&
                !connection->controls("session_list").isEmpty()) {
                return true;
            }
        }
        return false;
    };
    const bool asked = QTest::qWaitFor(askedForSessions, 60000);
    QStringList seen;
    for (int i = 0; i < server.connectionCount(); ++i) {
        for (const auto& control : server.connection(i)->controls()) {
            seen << QString::number(i) + ":" + control.value("t").asString()->toUtf8();
        }
    }
    ASSERT_TRUE(asked) << seen.join(", ").toStdString();
    // The display as the user sees it, saved where screenshots go: after each step, and where a
    // step fails, to show why.
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    ProgramOnDisplay onDisplay(display, "app-launched-");
    onDisplay.screenshot("main-window");

    // A click on the first row opens that session in a terminal window, attached at the Host.
    const std::optional<QRect> mainWindow = display.waitForWindow("VantraLoom", 60000);
    ASSERT_TRUE(mainWindow);
    TestRelayConnection* attached = nullptr;
    ASSERT_TRUE(onDisplay.clickUntil(*mainWindow, mainWindowFirstRow, "c", [&] {
        for (int i = 0; i < server.connectionCount() && !attached; ++i) {
            if (!server.connection(i)->controls("attach").isEmpty()) {
                attached = server.connection(i);
            }
        }
        return attached != nullptr;
    }));
    EXPECT_EQ(attached->controls("attach").first().value("sessionId"), str("7"));
    attached->sendPTYOutput(7, "\x1b[1;32mhello from the Host\x1b[0m\r\n$ ");
    // The window shows the Host's green output once the program has taken in the attach answer
    // that came before it: only then is the session live and typed keys are sent, not dropped.
    const std::optional<QRect> terminalWindow = display.waitForWindow("Fix the build", 60000);
    ASSERT_TRUE(terminalWindow);
    const auto greenPixels = [&] {
        // The terminal's own area: the status bar below it has a green dot of its own.
        const QImage shown = display.grab(terminalWindow->adjusted(0, 0, 0, -80));
        int green = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const QColor pixel = shown.pixelColor(x, y);
                green += pixel.green() > 160 && pixel.red() < 100 && pixel.blue() < 100;
            }
        }
        return green;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return greenPixels() > 100; }, 60000))
        << "the Host's output never showed";
    onDisplay.screenshot("terminal-window");

    // Keys typed into the terminal window reach the Host as the session's input, once the window
    // holds the keyboard focus.
    onDisplay.clickIn(*terminalWindow, {terminalWindow->width() / 2, terminalWindow->height() / 3}, "f");
    ASSERT_TRUE(display.waitForWindow("Fix the build", 60000, true))
        << "the terminal window never took the focus";
    const QJsonObject typed = onDisplay.helper.call("t", {{"op", "text"}, {"text", "ls"}});
    EXPECT_FALSE(typed.contains("error")) << QJsonDocument(typed).toJson().toStdString();
    const auto input = [&] {
        QByteArray bytes;
        for (const TestRelayConnection::Frame& frame : attached->received()) {
            if (frame.kind == TestRelayConnection::Frame::Kind::ptyInput && frame.sid == 7) {
                bytes += frame.data;
            }
        }
        return bytes;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return input().contains("ls"); }, 60000)) << input().toStdString();

    // The terminal window's "改动" button opens the files window on the session's changes: its own
    // connection asks for the repositories and shows the first one's overview.
    onDisplay.clickIn(*terminalWindow, terminalChangesButton(*terminalWindow), "g");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return workspace.repositoryRequests >= 1 && !workspace.snapshotRequests.isEmpty(); }, 60000));
    EXPECT_EQ(workspace.snapshotRequests.first().value("repository"), str(repository.root()));
    onDisplay.screenshot("files-window");
    // A changed image in the tree is compared from its two versions, read in chunks from the Host.
    const std::optional<QRect> filesWindow = display.waitForWindow("文件与改动", 60000);
    ASSERT_TRUE(filesWindow);
    const auto readsOf = [&](const QString& revision) {
        int count = 0;
        for (const MessagePackValue::Map& request : workspace.fileReadRequests) {
            const MessagePackValue value = request.value("revision");
            count += (value.asString() ? *value.asString() : QString()) == revision ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(onDisplay.clickUntil(*filesWindow, filesWindowImageRow, "i",
                                     [&] { return readsOf("HEAD") >= 1 && readsOf(QString()) >= 1; }));
    onDisplay.screenshot("image-comparison");

    const QString socketPath = vl::Paths::vantraloomDirectory() + "/app-control.sock";
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socketPath); }, 60000));
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    const QString log = vltest::programLog();
    EXPECT_TRUE(log.contains("app.started")) << log.toStdString();
    EXPECT_GT(log.indexOf("app.stopping"), log.indexOf("app.started")) << log.toStdString();
}

// The terminal the user started the program from stays quiet when a web view starts: the chat
// of a session comes up and draws the Host's messages, and the program ends, without a line of the
// web engine's or the graphics stack's start-up and shut-down talk on its output.
TEST(ApplicationLaunchInOwnSession, TheFirstWebViewKeepsTheConsoleQuiet) {
    if (!vltest::isChild("web-console"))
        GTEST_SKIP() << "runs only as the child process of ApplicationLaunch.TheFirstWebView…";
    TestRelayServer server;
    server.setSecret("pw");
    vltest::TestChatHost chat(server);
    chat.sessions = {vltest::TestChatHost::Session{"w1"}};
    vltest::TestChatHost::Conversation conversation;
    conversation.conversationId = "w1";
    conversation.messages = {vltest::TestChatHost::message("m1", "user", "请修复登录页的测试"),
                             vltest::TestChatHost::message("m2", "assistant", "好的"),
                             vltest::TestChatHost::message("m3", "assistant", "测试已通过")};
    chat.conversations = {conversation};
    // A first page shorter than the view: once the page has drawn it, it asks for the older one.
    chat.pageSize = 2;
    saveActiveProfile(server, {{"session.defaultUI", "chat"}});

    QProcess program;
    ASSERT_TRUE(
        vltest::startBuiltProgram(program, vltest::displayedProgramEnvironment(), QProcess::MergedChannels))
        << program.errorString().toStdString();
    QByteArray output;
    const auto read = [&] { output += program.readAll(); };
    QObject::connect(&program, &QProcess::readyRead, read);

    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    ProgramOnDisplay onDisplay(display, "web-console-");
    const std::optional<QRect> mainWindow = display.waitForWindow("VantraLoom", 60000);
    ASSERT_TRUE(mainWindow);
    ASSERT_TRUE(onDisplay.clickUntil(*mainWindow, mainWindowFirstRow, "c", [&] {
        return !chat.earlierRequests.isEmpty();
    })) << output.toStdString();
    onDisplay.screenshot("chat");

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    read();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // As root the program says once that its web views run without the sandbox; nothing else.
    QStringList lines = QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
    lines.removeIf([](const QString& line) { return line.startsWith("VantraLoom runs as root:"); });
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
}

TEST(ApplicationLaunch, TheFirstWebViewKeepsTheConsoleQuiet) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationLaunchInOwnSession.TheFirstWebViewKeepsTheConsoleQuiet", "web-console", 240000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

TEST(ApplicationLaunch, ListsASavedHostsSessionsOpensOneAndTypesIntoIt) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationLaunchInOwnSession.ListsASavedHostsSessionsOpensOneAndTypesIntoIt", "app-launch", 240000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// Whether the process `pid` has a handler of its own for SIGTERM (its status lists the signals it
// catches, one bit each, as hexadecimal).
bool catchesTermination(qint64 pid) {
    const std::optional<QByteArray> caught = vltest::processStatus(pid, "SigCgt");
    return caught && (caught->toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
}

// A stop asked for while the program is still starting, before its first window is up (a logout
// right after an autostart launch), ends it as cleanly as one asked for later: status 0, and the
// log says it stopped. The stop goes the moment the program takes its name on the session bus,
// right after its application object is made; and, earlier still, the moment it first takes the
// signal, before its libraries have started.
TEST(ApplicationLaunchInOwnSession, AStopBeforeTheFirstWindowEndsTheProgramCleanly) {
    if (!vltest::isChild("app-early-stop"))
        GTEST_SKIP() << "runs only as the child process of ApplicationLaunch.AStopBeforeTheFirstWindow…";
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    for (const bool onTheBus : {true, false}) {
        SCOPED_TRACE(onTheBus ? "stopped once it holds its name on the bus"
                              : "stopped once it takes the signal");
        QDBusServiceWatcher watcher(vl::DesktopIdentity::name, QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForRegistration);
        bool named = false;
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &watcher, [&] { named = true; });
        const qsizetype stops = vltest::programLog().count("app.stopping");
        QProcess program;
        ASSERT_TRUE(vltest::startBuiltProgram(program, vltest::displayedProgramEnvironment()))
            << program.errorString().toStdString();
        const auto ready = [&] { return onTheBus ? named : catchesTermination(program.processId()); };
        ASSERT_TRUE(QTest::qWaitFor([&] { return ready() || program.state() != QProcess::Running; }, 120000));
        const bool windowUp = display.window("VantraLoom").has_value();
        program.terminate();
        ASSERT_TRUE(ready()) << "the program ended first, with status " << program.exitCode();
        EXPECT_FALSE(windowUp) << "the stop came only after the first window was up";
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by the signal";
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(vltest::programLog().count("app.stopping"), stops + 1)
            << vltest::programLog().toStdString();
    }
}

TEST(ApplicationLaunch, AStopBeforeTheFirstWindowEndsTheProgramCleanly) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationLaunchInOwnSession.AStopBeforeTheFirstWindowEndsTheProgramCleanly", "app-early-stop",
        240000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
