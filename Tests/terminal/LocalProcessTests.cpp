#include "platform/terminal/LocalProcess.h"
#include "platform/terminal/TerminalView.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <thread>

using vl::LocalProcess;
using vl::TerminalView;

namespace {

constexpr int kDeadlineMs = 20000;

QProcessEnvironment shellEnvironment() {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), QDir::homePath());
    environment.insert(QStringLiteral("PS1"), QStringLiteral("$ "));
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    return environment;
}

QString screen(const TerminalView& view) {
    QStringList lines;
    for (int row = -view.engine().scrollbackCount(); row < view.rows(); ++row) {
        lines.append(view.engine().rowText(row));
    }
    return lines.join(QLatin1Char('\n'));
}

bool waitForText(const TerminalView& view, const QString& text) {
    return QTest::qWaitFor([&] { return screen(view).contains(text); }, kDeadlineMs);
}

struct ShellView : ::testing::Test {
    TerminalView view;
    void SetUp() override {
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(14);
        view.setTerminalFont(font);
        view.resize(view.cellSize().width() * 60 + 40, view.cellSize().height() * 12 + 8);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

} // namespace

TEST_F(ShellView, ShowsOutputOfAChildWithItsEnvironmentAndFolder) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcessEnvironment environment = shellEnvironment();
    environment.insert(QStringLiteral("GREETING"), QStringLiteral("hello from the child"));
    QSignalSpy terminated(&view, &TerminalView::processTerminated);
    ASSERT_TRUE(view.startProcess(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("echo \"$GREETING\"; pwd; printf '\\033[31mred\\033[0m'; "
                                              "[ -t 0 ] && echo tty; exit 3")},
        environment, folder.path()))
        << view.processError().toStdString();
    ASSERT_TRUE(terminated.wait(kDeadlineMs) || terminated.count() == 1);
    EXPECT_EQ(terminated.at(0).at(0).value<std::optional<int>>(), std::optional<int>(3));
    EXPECT_FALSE(view.isProcessRunning());
    const QString text = screen(view);
    EXPECT_TRUE(text.contains(QStringLiteral("hello from the child"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QDir(folder.path()).canonicalPath())) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("redtty"))) << text.toStdString();
    const int redRow =
        text.split(QLatin1Char('\n')).indexOf(QStringLiteral("redtty")) - view.engine().scrollbackCount();
    EXPECT_EQ(view.engine().cell(redRow, 0).foreground, QColor(vl::TerminalEngine::xtermColor(1)));
}

TEST_F(ShellView, KeysReachTheShellAndSttySizeFollowsAResize) {
    QSignalSpy terminated(&view, &TerminalView::processTerminated);
    ASSERT_TRUE(view.startProcess(QStringLiteral("/bin/sh"), {}, shellEnvironment(), QDir::tempPath()));
    ASSERT_TRUE(view.isProcessRunning());
    QTest::keyClicks(&view, QStringLiteral("stty size"));
    QTest::keyClick(&view, Qt::Key_Return);
    const QString first = QStringLiteral("%1 %2").arg(view.rows()).arg(view.columns());
    ASSERT_TRUE(waitForText(view, first)) << screen(view).toStdString();

    view.resize(view.cellSize().width() * 50 + 40, view.cellSize().height() * 16 + 8);
    ASSERT_EQ(view.rows(), 16);
    const QString second = QStringLiteral("%1 %2").arg(view.rows()).arg(view.columns());
    ASSERT_NE(first, second);
    QTest::keyClicks(&view, QStringLiteral("stty size"));
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_TRUE(waitForText(view, second)) << screen(view).toStdString();

    // Ctrl+C reaches the running command as an interrupt; the shell carries on. The command
    // says it is ready only once its handler is in place, so the key cannot come too early.
    QTest::keyClicks(&view, QStringLiteral("sh -c 'trap \"echo got-$((6*7)); exit 130\" INT; echo armed; "
                                           "while :; do sleep 1; done'"));
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_TRUE(waitForText(view, QStringLiteral("\narmed"))) << screen(view).toStdString();
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(waitForText(view, QStringLiteral("got-42"))) << screen(view).toStdString();
    // Typed-ahead input would be flushed by an interrupt still in flight: wait for the prompt.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return screen(view).trimmed().endsWith(QStringLiteral("\n$")); }, kDeadlineMs))
        << screen(view).toStdString();
    QTest::keyClicks(&view, QStringLiteral("echo done-$((6*7)); exit 0"));
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_TRUE(terminated.wait(kDeadlineMs) || terminated.count() == 1);
    EXPECT_EQ(terminated.at(0).at(0).value<std::optional<int>>(), std::optional<int>(0));
    EXPECT_TRUE(screen(view).contains(QStringLiteral("\ndone-42"))) << screen(view).toStdString();
}

TEST(LocalProcess, DeliversAllOutputWrittenJustBeforeExit) {
    LocalProcess process;
    QByteArray received;
    QObject::connect(&process, &LocalProcess::dataReceived,
                     [&](const QByteArray& bytes) { received += bytes; });
    QSignalSpy finished(&process, &LocalProcess::finished);
    // 100,000 lines of "y"; the terminal turns each newline into CR LF.
    ASSERT_TRUE(process.start(QStringLiteral("sh"),
                              {QStringLiteral("-c"), QStringLiteral("yes | head -c 200000")},
                              shellEnvironment(), QString(), 80, 24));
    ASSERT_TRUE(finished.wait(kDeadlineMs) || finished.count() == 1);
    EXPECT_EQ(received.size(), 300000);
    EXPECT_TRUE(received.endsWith("y\r\n"));
    EXPECT_EQ(process.exitCode(), std::optional<int>(0));
}

TEST(LocalProcess, ReportsStartFailuresAndSignals) {
    LocalProcess missing;
    QSignalSpy missingFinished(&missing, &LocalProcess::finished);
    EXPECT_FALSE(
        missing.start(QStringLiteral("no-such-program-here"), {}, shellEnvironment(), QString(), 80, 24));
    EXPECT_FALSE(missing.errorString().isEmpty());
    EXPECT_FALSE(missing.isRunning());

    LocalProcess badFolder;
    EXPECT_FALSE(badFolder.start(QStringLiteral("/bin/sh"), {}, shellEnvironment(),
                                 QStringLiteral("/no/such/folder"), 80, 24));
    EXPECT_TRUE(badFolder.errorString().contains(QStringLiteral("/no/such/folder")));

    LocalProcess notExecutable;
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(notExecutable.start(file.fileName(), {}, shellEnvironment(), QString(), 80, 24));

    // A child that ignores nothing ends on the hang-up; a signal leaves no exit code.
    LocalProcess sleeper;
    QSignalSpy finished(&sleeper, &LocalProcess::finished);
    ASSERT_TRUE(sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")}, shellEnvironment(), QString(),
                              80, 24));
    EXPECT_TRUE(sleeper.isRunning());
    sleeper.terminate();
    ASSERT_TRUE(finished.wait(kDeadlineMs) || finished.count() == 1);
    EXPECT_FALSE(finished.at(0).at(0).value<std::optional<int>>().has_value());
    EXPECT_EQ(sleeper.exitSignal(), SIGHUP);
    EXPECT_FALSE(sleeper.isRunning());
    EXPECT_EQ(missingFinished.count(), 0);
}

TEST(LocalProcess, ChildThatIgnoresTheHangUpIsKilled) {
    LocalProcess stubborn;
    QSignalSpy finished(&stubborn, &LocalProcess::finished);
    QByteArray received;
    QObject::connect(&stubborn, &LocalProcess::dataReceived,
                     [&](const QByteArray& bytes) { received += bytes; });
    ASSERT_TRUE(stubborn.start(QStringLiteral("sh"),
                               {QStringLiteral("-c"), QStringLiteral("trap '' HUP; echo ready; sleep 60")},
                               shellEnvironment(), QString(), 80, 24));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.contains("ready"); }, kDeadlineMs));
    stubborn.terminate();
    ASSERT_TRUE(finished.wait(kDeadlineMs) || finished.count() == 1);
    EXPECT_EQ(stubborn.exitSignal(), SIGKILL);
}

TEST(LocalProcess, ReadingPausesWhileTheOwnerIsBehindAndLosesNothing) {
    LocalProcess process;
    QByteArray received;
    bool receivedAfterFinish = false;
    QSignalSpy finished(&process, &LocalProcess::finished);
    QObject::connect(&process, &LocalProcess::dataReceived, [&](const QByteArray& bytes) {
        received += bytes;
        receivedAfterFinish = receivedAfterFinish || finished.count() > 0;
    });
    // 6,000,000 bytes of "y" lines, 9,000,000 once the terminal turns each newline into CR LF:
    // far more than the queue and the terminal together hold.
    ASSERT_TRUE(process.start(QStringLiteral("sh"),
                              {QStringLiteral("-c"), QStringLiteral("yes | head -c 6000000")},
                              shellEnvironment(), QString(), 80, 24));

    // The owner's thread is busy elsewhere (no event loop turns): the reader fills the queue, then
    // stops reading, and the child waits on the full terminal.
    QDeadlineTimer deadline(kDeadlineMs);
    while (!process.isReadingPaused() && !deadline.hasExpired()) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(process.isReadingPaused());
    EXPECT_GE(process.queuedBytes(), LocalProcess::queueLimit);
    EXPECT_LE(process.queuedBytes(), LocalProcess::queueLimit + 64 * 1024);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, id_t(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child is held up by the full terminal, not finished";
    EXPECT_TRUE(received.isEmpty());

    // Once the owner takes output again, everything arrives, in order, before the exit.
    ASSERT_TRUE(finished.wait(kDeadlineMs) || finished.count() == 1);
    EXPECT_EQ(received.size(), 9000000);
    EXPECT_EQ(received.count("y\r\n"), 3000000);
    EXPECT_FALSE(receivedAfterFinish);
    EXPECT_EQ(process.queuedBytes(), 0);
    EXPECT_EQ(process.exitCode(), std::optional<int>(0));
}

TEST(LocalProcess, ABackgroundJobHoldingTheTerminalDelaysTheExitOnlyBriefly) {
    LocalProcess process;
    QByteArray received;
    QObject::connect(&process, &LocalProcess::dataReceived,
                     [&](const QByteArray& bytes) { received += bytes; });
    QSignalSpy finished(&process, &LocalProcess::finished);
    // The job ignores the hang-up and keeps the terminal open well past the deadline.
    ASSERT_TRUE(
        process.start(QStringLiteral("sh"),
                      {QStringLiteral("-c"), QStringLiteral("trap '' HUP; sleep 60 & echo last words")},
                      shellEnvironment(), QString(), 80, 24));
    ASSERT_TRUE(finished.wait(kDeadlineMs) || finished.count() == 1);
    EXPECT_TRUE(received.contains("last words")) << received.toStdString();
    EXPECT_EQ(process.exitCode(), std::optional<int>(0));
}

TEST_F(ShellView, KeepsPaintingWhileAFloodLasts) {
    QSignalSpy terminated(&view, &TerminalView::processTerminated);
    ASSERT_TRUE(view.startProcess(QStringLiteral("sh"),
                                  {QStringLiteral("-c"), QStringLiteral("seq 1 400000")}, shellEnvironment(),
                                  QDir::tempPath()));
    // One turn of the event loop at a time, so every frame drawn during the flood is seen.
    int paintsWhileRunning = 0;
    int seen = view.paintCount();
    QDeadlineTimer deadline(kDeadlineMs * 3);
    while (terminated.count() == 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (view.paintCount() != seen && terminated.count() == 0) {
            ++paintsWhileRunning;
        }
        seen = view.paintCount();
    }
    ASSERT_EQ(terminated.count(), 1);
    EXPECT_GE(paintsWhileRunning, 2) << "frames are drawn during the flood, not only after it";
    EXPECT_EQ(view.engine().rowText(view.rows() - 2).trimmed(), QStringLiteral("400000"));
}
