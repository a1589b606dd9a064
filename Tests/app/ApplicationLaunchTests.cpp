// The built program itself, as the run command starts it: it comes up, answers on its app-control
// socket, and a termination signal ends it cleanly, taking the socket with it.
#include "Shared/profile/ConnectionSettings.h"
#include "Support/ChildTestProcess.h"
#include "Support/HelperProcess.h"
#include "Support/SampleRepository.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"
#include "connections/MacConnectionStore.h"
#include "platform/Paths.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <unistd.h>

using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

// Starts the built program with this environment, its messages on the test's own error stream.
bool start(QProcess& program, const QProcessEnvironment& environment) {
    program.setProcessEnvironment(environment);
    program.setProgram(QStringLiteral(VL_BINARY_DIR "/VantraLoomControlCenter"));
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start();
    return program.waitForStarted(30000);
}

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
    ASSERT_TRUE(start(program, environment)) << program.errorString().toStdString();

    const QString socketPath = home.filePath(".vantraloom/app-control.sock");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QFileInfo::exists(socketPath) || program.state() != QProcess::Running; }, 60000));
    ASSERT_EQ(program.state(), QProcess::Running) << "exit code " << program.exitCode();
    ASSERT_TRUE(QFileInfo::exists(socketPath));

    QLocalSocket control;
    control.connectToServer(socketPath);
    ASSERT_TRUE(control.waitForConnected(10000)) << control.errorString().toStdString();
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
    vl::ConnectionSettings profile = server.profile(vl::ConnectionMode::direct);
    profile.hostID = "studio";
    profile.hostName = "Studio";
    vl::MacConnectionStore(vl::MacConnectionStore::applicationService).save({profile});
    {
        vl::UserDefaults defaults(vl::UserDefaults::defaultFilePath());
        defaults.setValue("activeMacConnection", vl::UUIDText::string(profile.profileID));
        defaults.setValue("agentNotificationsEnabled", false);
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // On the session's own X display, to be looked at. libxkbcommon reads past strings ASan's strict
    // checks flag, and the web engine frees objects through a base of another size, so the program
    // runs without those two checks (as the web engine's own tests do).
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:new_delete_type_mismatch=0");
    // As root (as in CI) the program must manage Chromium's sandbox by itself, as it does when a user
    // starts it so: without that, the first web view ended it.
    if (::geteuid() == 0) {
        environment.remove("QTWEBENGINE_CHROMIUM_FLAGS");
        environment.remove("QTWEBENGINE_DISABLE_SANDBOX");
    }
    QProcess program;
    ASSERT_TRUE(start(program, environment)) << program.errorString().toStdString();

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
    const QString shots = vltest::snapshotFolder();
    const auto screenshot = [&](const QString& name) {
        if (!shots.isEmpty()) {
            QTest::qWait(1000);
            QProcess::execute("import", {"-window", "root", shots + "/" + name + ".png"});
        }
    };
    screenshot("app-launched-main-window");

    // A click on the first row opens that session in a terminal window, attached at the Host.
    vldtest::HelperProcess helper;
    QTest::qWait(500);
    const QJsonObject clicked =
        helper.call("c", {{"op", "pointer"}, {"x", 0.1}, {"y", 0.165}, {"action", "click"}});
    EXPECT_FALSE(clicked.contains("error")) << QJsonDocument(clicked).toJson().toStdString();
    TestRelayConnection* attached = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < server.connectionCount() && !attached; ++i) {
                if (!server.connection(i)->controls("attach").isEmpty()) {
                    attached = server.connection(i);
                }
            }
            return attached != nullptr;
        },
        60000));
    EXPECT_EQ(attached->controls("attach").first().value("sessionId"), str("7"));
    attached->sendPTYOutput(7, "\x1b[1;32mhello from the Host\x1b[0m\r\n$ ");
    screenshot("app-launched-terminal-window");

    // Keys typed into the terminal window reach the Host as the session's input. On a busy machine
    // the window manager may not have the new window in place and active for the first click:
    // click and type again until the keys arrive.
    const auto input = [&] {
        QByteArray bytes;
        for (const TestRelayConnection::Frame& frame : attached->received()) {
            if (frame.kind == TestRelayConnection::Frame::Kind::ptyInput && frame.sid == 7) {
                bytes += frame.data;
            }
        }
        return bytes;
    };
    bool typedIn = false;
    for (int attempt = 0; attempt < 5 && !typedIn; ++attempt) {
        helper.call("f", {{"op", "pointer"}, {"x", 0.5}, {"y", 0.4}, {"action", "click"}});
        QTest::qWait(300);
        const QJsonObject typed = helper.call("t", {{"op", "text"}, {"text", "ls"}});
        EXPECT_FALSE(typed.contains("error")) << QJsonDocument(typed).toJson().toStdString();
        typedIn = QTest::qWaitFor([&] { return input().contains("ls"); }, 6000);
    }
    ASSERT_TRUE(typedIn) << input().toStdString();

    // The terminal window's "改动" button opens the files window on the session's changes: its own
    // connection asks for the repositories and shows the first one's overview.
    helper.call("g", {{"op", "pointer"}, {"x", 0.592}, {"y", 0.805}, {"action", "click"}});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return workspace.repositoryRequests >= 1 && !workspace.snapshotRequests.isEmpty(); }, 60000));
    EXPECT_EQ(workspace.snapshotRequests.first().value("repository"), str(repository.root()));
    screenshot("app-launched-files-window");
    // A changed image in the tree is compared from its two versions, read in chunks from the Host.
    helper.call("i", {{"op", "pointer"}, {"x", 0.061}, {"y", 0.121}, {"action", "click"}});
    const auto readsOf = [&](const QString& revision) {
        int count = 0;
        for (const MessagePackValue::Map& request : workspace.fileReadRequests) {
            const MessagePackValue value = request.value("revision");
            count += (value.asString() ? *value.asString() : QString()) == revision ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return readsOf("HEAD") >= 1 && readsOf(QString()) >= 1; }, 60000));
    screenshot("app-launched-image-comparison");

    const QString socketPath = vl::Paths::vantraloomDirectory() + "/app-control.sock";
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socketPath); }, 60000));
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    QString log;
    for (const QFileInfo& file : QDir(vl::Paths::logsDirectory()).entryInfoList(QDir::Files)) {
        QFile segment(file.filePath());
        if (segment.open(QIODevice::ReadOnly)) {
            log += QString::fromUtf8(segment.readAll());
        }
    }
    EXPECT_TRUE(log.contains("app.started")) << log.toStdString();
    EXPECT_GT(log.indexOf("app.stopping"), log.indexOf("app.started")) << log.toStdString();
}

TEST(ApplicationLaunch, ListsASavedHostsSessionsOpensOneAndTypesIntoIt) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationLaunchInOwnSession.ListsASavedHostsSessionsOpensOneAndTypesIntoIt", "app-launch", 240000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace
