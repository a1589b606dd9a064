#include "Support/ProcessEnded.h"
#include "cli/CLICommand.h"
#include "cli/CLIInstallation.h"
#include "cli/CLIInstallationError.h"
#include "platform/PlatformFailure.h"

#include "cli/FakeTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <locale.h>
#include <signal.h>

using vl::CLICommand;
using vl::CLIDiscovery;
using vl::CLIInstallation;
using vl::CLIInstallationError;

using vltest::processEnded;

namespace {

const QString sh = QStringLiteral("/bin/sh");

QString failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const vl::Error& error) {
        return error.description();
    }
    return QStringLiteral("(no error)");
}

// The runner's temporary files go to TMPDIR; each test here gets its own.
class CLICommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", m_saved); }

    QStringList leftovers() const {
        return QDir(m_tmp.path())
            .entryList({QStringLiteral("vl-command-*")}, QDir::Files | QDir::Hidden | QDir::System);
    }
    QString run(const QString& script, double timeout = 10) {
        return CLICommand::run(sh, {QStringLiteral("-c"), script},
                               {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}}, timeout);
    }

    QTemporaryDir m_tmp;
    QByteArray m_saved;
};

TEST_F(CLICommandTest, HandsBackTheTrimmedLastBlockOfOutput) {
    // 333,334 three-byte characters: the 64 KiB cut falls two bytes into one of them.
    const QString file = m_tmp.filePath(QStringLiteral("big"));
    QFile big(file);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QStringLiteral("中").repeated(333334).toUtf8());
    big.close();
    const QString output = run(QStringLiteral("cat ") + vltest::shellQuoted(file));
    EXPECT_EQ(output, QString(QChar(0xFFFD)) + QStringLiteral("中").repeated(21845));

    EXPECT_EQ(run(QStringLiteral("printf '  \\n\\t \\r\\n'")), QString());
    EXPECT_EQ(run(QStringLiteral("echo '  out'; echo 'err  ' >&2")), QStringLiteral("out\nerr"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(CLICommandTest, RunsWithExactlyTheGivenEnvironmentInTheTemporaryFolder) {
    const QMap<QString, QString> environment{{QStringLiteral("A"), QStringLiteral("1 2")},
                                             {QStringLiteral("ZED"), QStringLiteral("é")}};
    EXPECT_EQ(CLICommand::run(QStringLiteral("/usr/bin/env"), {}, environment, 10),
              QStringLiteral("A=1 2\nZED=é"));
    EXPECT_EQ(CLICommand::run(QStringLiteral("/bin/pwd"), {}, {}, 10), QDir::tempPath());
    // Arguments reach the child as they are: no shell sees them.
    EXPECT_EQ(CLICommand::run(QStringLiteral("/bin/echo"), {QStringLiteral("$HOME"), QStringLiteral("a'b")},
                              {}, 10),
              QStringLiteral("$HOME a'b"));
    // Standard input is empty.
    EXPECT_EQ(CLICommand::run(QStringLiteral("/bin/cat"), {}, {}, 10), QString());
}

TEST_F(CLICommandTest, FailuresNameTheExecutableAndItsStatus) {
    EXPECT_EQ(failureOf([&] { run(QStringLiteral("echo noisy; exit 3")); }),
              QStringLiteral("sh 执行失败（3）。请检查网络和磁盘空间后重试。"));
    // Killed by someone else: the signal number is the status.
    EXPECT_EQ(failureOf([&] { run(QStringLiteral("kill -9 $$")); }),
              QStringLiteral("sh 执行失败（9）。请检查网络和磁盘空间后重试。"));
    // A missing executable is the system's error.
    try {
        CLICommand::run(m_tmp.filePath(QStringLiteral("missing")), {}, {}, 10);
        ADD_FAILURE() << "a missing executable ran";
    } catch (const vl::PlatformFailure& failure) {
        EXPECT_EQ(failure.error().code(), ENOENT);
    }
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(CLICommandTest, TimeOutKillsTheWholeGroup) {
    const QString pids = m_tmp.filePath(QStringLiteral("pids"));
    // The grandchild is forked before the child could ever be moved to another group.
    const QString script = QStringLiteral("sleep 30 & echo $! > %1; echo $$ >> %1; while :; do sleep 1; done")
                               .arg(vltest::shellQuoted(pids));
    EXPECT_EQ(failureOf([&] { run(script, 0.5); }), QStringLiteral("操作超时，请检查网络后重试。"));
    QFile file(pids);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    for (const QByteArray& pid : lines) {
        EXPECT_TRUE(processEnded(pid.toLongLong())) << pid.constData();
    }

    // A zero time-out kills at the first look.
    EXPECT_EQ(failureOf([&] { run(QStringLiteral("sleep 5"), 0); }),
              QStringLiteral("操作超时，请检查网络后重试。"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(CLICommandTest, AnUnwritableTemporaryFolderReadsAsAFullDisk) {
    // A folder the runner cannot write stands for a full disk.
    qputenv("TMPDIR", "/proc");
    EXPECT_EQ(failureOf([&] { run(QStringLiteral("true")); }),
              QStringLiteral("无法创建安装临时文件，请检查磁盘空间。"));
}

QString expectedLanguage() {
    if (locale_t probe = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr))) {
        ::freelocale(probe);
        return QStringLiteral("en_US.UTF-8");
    }
    return QStringLiteral("C.UTF-8");
}

TEST(CLIEnvironment, KeepsOnlyAllowedNamesAndRebuildsPath) {
    const QString fallback = QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    const CLIInstallation empty(QStringLiteral("/home/u"), QMap<QString, QString>{});
    EXPECT_EQ(empty.environment(),
              (QMap<QString, QString>{{QStringLiteral("HOME"), QStringLiteral("/home/u")},
                                      {QStringLiteral("LANG"), expectedLanguage()},
                                      {QStringLiteral("PATH"), "/home/u/.local/bin:" + fallback}}));

    const CLIInstallation given(
        QStringLiteral("/home/u"),
        QMap<QString, QString>{{QStringLiteral("PATH"), QStringLiteral("/x:/y")},
                               {QStringLiteral("Shell"), QStringLiteral("/bin/fish")},
                               {QStringLiteral("TERM"), QStringLiteral("xterm")},
                               {QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8")},
                               {QStringLiteral("HOME"), QStringLiteral("/elsewhere")},
                               {QStringLiteral("https_proxy"), QStringLiteral("http://p:1")},
                               {QStringLiteral("HTTPS_PROXY"), QStringLiteral("http://q:2")},
                               {QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/1")},
                               {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:x")},
                               {QStringLiteral("VL_SECRET"), QStringLiteral("s")}});
    const QMap<QString, QString> environment = given.environment();
    EXPECT_EQ(environment.keys(), (QStringList{"DBUS_SESSION_BUS_ADDRESS", "HOME", "HTTPS_PROXY", "LANG",
                                               "PATH", "XDG_RUNTIME_DIR", "https_proxy"}));
    EXPECT_EQ(environment.value("HOME"), "/home/u");
    EXPECT_EQ(environment.value("PATH"), "/home/u/.local/bin:/x:/y");

    EXPECT_EQ(given.environment(CLIDiscovery::Program{"/a/vl", "1.0.0", ""}).value("PATH"),
              "/home/u/.local/bin:/x:/y");
    EXPECT_EQ(given.environment(CLIDiscovery::Program{"/a/vl", "1.0.0", "/a:/b"}).value("PATH"), "/a:/b");
}

TEST(CLIEnvironment, TheProcessEnvironmentGetsTheFallbackFoldersAppended) {
    const QByteArray saved = qgetenv("PATH");
    qunsetenv("PATH");
    const QString withoutPath = CLIInstallation(QStringLiteral("/h")).environment().value("PATH");
    qputenv("PATH", "/p");
    const QString withPath = CLIInstallation(QStringLiteral("/h")).environment().value("PATH");
    qputenv("PATH", saved);
    const QString fallback = CLIInstallation::fallbackPath;
    EXPECT_EQ(withoutPath, "/h/.local/bin:" + fallback + ":" + fallback);
    EXPECT_EQ(withPath, "/h/.local/bin:/p:" + fallback);
}

} // namespace
