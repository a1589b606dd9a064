// The built program itself, as the run command starts it: it comes up, answers on its app-control
// socket, and a termination signal ends it cleanly, taking the socket with it.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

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
    program.setProcessEnvironment(environment);
    program.setProgram(QStringLiteral(VL_BINARY_DIR "/VantraLoomControlCenter"));
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start();
    ASSERT_TRUE(program.waitForStarted(30000)) << program.errorString().toStdString();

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

} // namespace
