#include "Support/ProcessEnded.h"
#include "peer/MacPeerExecutor.h"
#include "platform/Error.h"

#include "Support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

using vl::MacPeerCancellation;
using vl::MacPeerExecutor;
using vl::MacPeerPermission;
using vl::MessagePackValue;

using vltest::processEnded;

namespace {

constexpr int deadline = 60000;

MessagePackValue words(const QStringList& list) {
    MessagePackValue::Array array;
    for (const QString& word : list) {
        array.append(MessagePackValue::fromString(word));
    }
    return MessagePackValue::fromArray(array);
}

QString text(const MessagePackValue::Map& reply, const char* key) {
    const MessagePackValue value = reply.value(key);
    return value.asString() ? *value.asString() : QString();
}

bool ok(const MessagePackValue::Map& reply) {
    return reply.value("ok") == MessagePackValue::fromBool(true);
}

class MacPeerExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_root = QFileInfo(m_tmp.path()).canonicalFilePath();
        QDir().mkpath(m_root + "/sub");
        m_grant = MacPeerPermission{true, {m_root}, MacPeerPermission::FileAccess::rw, true};
        m_services.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", m_root}, {"SHELL", "/bin/bash"}};
        m_services.bridgeCommand = [this](const QStringList& bridge) {
            m_bridged.append(bridge.join(' '));
            return QStringList{"/bin/echo", "bridge"} + bridge;
        };
    }
    MessagePackValue::Map exec(MessagePackValue::Map args) {
        MacPeerCancellation cancellation;
        return MacPeerExecutor::execute("exec", args, m_grant, cancellation, m_services);
    }

    QTemporaryDir m_tmp;
    QString m_root;
    MacPeerPermission m_grant;
    MacPeerExecutor::Services m_services;
    QStringList m_bridged;
};

TEST_F(MacPeerExecutorTest, InfoAndGates) {
    MacPeerCancellation cancellation;
    const auto info = MacPeerExecutor::execute("info", {}, MacPeerPermission{}, cancellation, m_services);
    ASSERT_TRUE(ok(info));
    const MessagePackValue data = info.value("data");
    EXPECT_EQ(data.asMap()->value("exposed"), MessagePackValue::fromBool(false));
    EXPECT_EQ(data.asMap()->value("roots"), MessagePackValue::fromArray({}));
    EXPECT_EQ(data.asMap()->value("fs"), MessagePackValue::fromString("off"));
    EXPECT_EQ(data.asMap()->value("exec"), MessagePackValue::fromBool(false));
    EXPECT_EQ(data.asMap()->value("platform"), MessagePackValue::fromString("darwin"));

    const QString longOp = QString(200, 'x');
    EXPECT_EQ(text(MacPeerExecutor::execute(longOp, {}, m_grant, cancellation, m_services), "error"),
              "unsupported operation: " + QString(128, 'x'));
    EXPECT_EQ(
        text(MacPeerExecutor::execute("fs.ls", {}, MacPeerPermission{}, cancellation, m_services), "error"),
        "Peer 未授权，请在这台电脑的设置 → Peer 中开启。");
    EXPECT_TRUE(ok(MacPeerExecutor::execute("fs.ls", {}, m_grant, cancellation, m_services)));
    cancellation.cancel();
    EXPECT_EQ(MacPeerExecutor::execute("fs.ls", {}, m_grant, cancellation, m_services),
              MacPeerExecutor::cancelled());
}

TEST_F(MacPeerExecutorTest, CommandsRunWithoutAShellUnlessAsked) {
    const auto plain = exec({{"argv", words({"echo", "$HOME", "a b"})}});
    ASSERT_TRUE(ok(plain)) << text(plain, "error").toStdString();
    EXPECT_EQ(text(plain, "stdout"), "$HOME a b\n");
    EXPECT_EQ(plain.value("exit"), MessagePackValue::fromInt(0));
    EXPECT_EQ(plain.value("data").asMap()->value("truncated"), MessagePackValue::fromBool(false));

    const auto shell =
        exec({{"argv", words({"echo", "$HOME"})}, {"shell", MessagePackValue::fromBool(true)}});
    EXPECT_EQ(text(shell, "stdout"), m_root + "\n");

    // A first word that looks like an assignment is a program name, never an assignment.
    const auto assignment = exec({{"argv", words({"A=B", "echo", "x"})}});
    EXPECT_EQ(text(assignment, "error"), "Peer 操作失败：文件不存在、无权访问或系统拒绝。");
    EXPECT_EQ(text(assignment, "stdout"), "");

    EXPECT_EQ(text(exec({{"argv", words({"pwd"})}, {"cwd", MessagePackValue::fromString("sub")}}), "stdout"),
              m_root + "/sub\n");
    EXPECT_EQ(
        text(exec({{"argv", words({"pwd"})}, {"cwd", MessagePackValue::fromString("missing")}}), "error"),
        "Peer 操作失败：文件不存在、无权访问或系统拒绝。");
    EXPECT_EQ(exec({{"argv", words({"/bin/sh", "-c", "echo oops >&2; exit 3"})}}).value("exit"),
              MessagePackValue::fromInt(3));
    EXPECT_EQ(text(exec({{"argv", words({"/bin/sh", "-c", "echo oops >&2; exit 3"})}}), "stderr"), "oops\n");
    EXPECT_EQ(exec({{"argv", words({"/bin/sh", "-c", "kill -TERM $$"})}}).value("exit"),
              MessagePackValue::fromInt(143));

    const struct {
        MessagePackValue::Map args;
        const char* error;
    } invalid[] = {
        {{}, "exec: invalid argv"},
        {{{"argv", words({})}}, "exec: invalid argv"},
        {{{"argv", words(QStringList(257, "x"))}}, "exec: invalid argv"},
        {{{"argv", MessagePackValue::fromArray({MessagePackValue::fromInt(1)})}}, "exec: invalid argv"},
        {{{"argv", words({QString("a") + QChar(u'\0')})}}, "exec: invalid argv"},
        {{{"argv", words({"echo", QString(65533, 'x')})}}, "exec: command too large"},
        {{{"argv", words({"echo"})}, {"cwd", MessagePackValue::fromString(QString("a") + QChar(u'\0'))}},
         "exec: invalid cwd"},
    };
    for (const auto& c : invalid) {
        EXPECT_EQ(text(exec(c.args), "error"), QString::fromUtf8(c.error)) << c.error;
    }
}

TEST_F(MacPeerExecutorTest, OutputIsCappedAndATimeOutKillsTheGroup) {
    const auto big = exec({{"argv", words({"/bin/sh", "-c", "head -c 204800 /dev/zero | tr '\\0' a"})}});
    ASSERT_TRUE(ok(big));
    EXPECT_EQ(text(big, "stdout").size(), MacPeerExecutor::outputLimit);
    EXPECT_EQ(big.value("data").asMap()->value("truncated"), MessagePackValue::fromBool(true));

    const auto late = exec({{"argv", words({"/bin/sh", "-c", "sleep 30 & echo $!; echo started; sleep 30"})},
                            // Long enough for both lines to be out on a loaded machine.
                            {"timeoutMs", MessagePackValue::fromInt(2000)}});
    EXPECT_FALSE(ok(late));
    EXPECT_EQ(late.value("exit"), MessagePackValue::fromInt(124));
    EXPECT_EQ(text(late, "error"), "exec timed out");
    const QStringList lines = text(late, "stdout").split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], "started");
    EXPECT_TRUE(processEnded(lines[0].toLongLong()));
    EXPECT_FALSE(late.contains("data"));
}

// A command that ends by itself leaves what it started in the background running, whether that
// still holds the output pipe or writes elsewhere ("nohup server >log 2>&1 &"); the reply does not
// wait for a background holder of the pipe.
TEST_F(MacPeerExecutorTest, BackgroundWorkOfAFinishedCommandOutlivesTheReply) {
    const struct {
        const char* name;
        QString start;
    } cases[] = {
        {"holding the pipe", "sh -c '%1' &"},
        {"nohup with its own log", "nohup sh -c '%1' >server.log 2>&1 &"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = m_root + "/" + QString::fromUtf8(c.name).replace(' ', '-');
        ASSERT_TRUE(QDir().mkpath(folder));
        // The background process says it runs, then waits for the word to answer and end.
        const QString background = "echo $$ > pid; until [ -e go ]; do sleep 0.02; done; echo alive > answer";
        const QString command =
            c.start.arg(background) + " until [ -s pid ]; do sleep 0.02; done; echo started";
        const auto reply = exec(
            {{"argv", words({"/bin/sh", "-c", command})}, {"cwd", MessagePackValue::fromString(folder)}});
        // Whatever happens below, the background process is told to end.
        const auto release = qScopeGuard([&] {
            QFile go(folder + "/go");
            (void)go.open(QIODevice::WriteOnly);
        });

        ASSERT_TRUE(ok(reply)) << text(reply, "error").toStdString();
        EXPECT_EQ(reply.value("exit"), MessagePackValue::fromInt(0));
        EXPECT_EQ(text(reply, "stdout"), "started\n");
        ASSERT_TRUE(QFile(folder + "/go").open(QIODevice::WriteOnly));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(folder + "/answer").size() > 0; }, deadline))
            << "the background process was killed with the reply";
    }
}

TEST_F(MacPeerExecutorTest, CancellingKillsTheRunningGroup) {
    MacPeerCancellation cancellation;
    MessagePackValue::Map reply;
    const QString pidFile = m_root + "/pid";
    std::thread worker([&] {
        reply = MacPeerExecutor::execute(
            "exec", {{"argv", words({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile + "; sleep 30"})}},
            m_grant, cancellation, m_services);
    });
    while (!QFileInfo(pidFile).size()) {
        QThread::msleep(10);
    }
    cancellation.cancel();
    worker.join();
    EXPECT_EQ(reply, MacPeerExecutor::cancelled());
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(processEnded(file.readAll().trimmed().toLongLong()));
}

TEST_F(MacPeerExecutorTest, BrowserBridgeFormsNeedOnlyTheSwitch) {
    m_grant = MacPeerPermission{true, {}, MacPeerPermission::FileAccess::off, false};
    const auto status = exec({{"argv", words({"vl", "browser", "status"})}});
    ASSERT_TRUE(ok(status)) << text(status, "error").toStdString();
    EXPECT_EQ(text(status, "stdout"), "bridge status\n");
    EXPECT_EQ(text(exec({{"argv", words({"vl", "browser", "call", "tabs", "{}"})}}), "stdout"),
              "bridge call tabs {}\n");
    EXPECT_EQ(m_bridged, (QStringList{"status", "call tabs {}"}));

    const QString refused = "命令执行未授权，请在电脑设置 → Peer 中单独开启。";
    EXPECT_EQ(text(exec({{"argv", words({"vl", "browser", "status"})},
                         {"shell", MessagePackValue::fromBool(true)}}),
                   "error"),
              refused);
    EXPECT_EQ(text(exec({{"argv", words({"vl", "browser", "call"})}}), "error"), refused);
    EXPECT_EQ(text(exec({{"argv", words({"vl", "browser", "call", "a", "b", "c"})}}), "error"), refused);
    EXPECT_EQ(text(exec({{"argv", words({"vl", "browser", "status", "x"})}}), "error"), refused);

    m_services.bridgeCommand = [](const QStringList&) -> QStringList {
        throw vl::Error(QStringLiteral("请先在命令行设置中安装 VL 运行环境。"));
    };
    EXPECT_EQ(text(exec({{"argv", words({"vl", "browser", "status"})}}), "error"),
              "Peer 操作失败：文件不存在、无权访问或系统拒绝。");
}

} // namespace
