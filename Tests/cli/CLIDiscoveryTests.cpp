#include "cli/CLIDiscovery.h"
#include "cli/CLIInstallation.h"

#include "cli/FakeTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using vl::CLIDiscovery;
using vl::CLIInstallation;

namespace {

TEST(CLIVersion, ValidVersionTakesTheFirstWholeVersionLine) {
    const struct {
        const char* output;
        std::optional<QString> version;
    } cases[] = {
        {"1.2.3", QStringLiteral("1.2.3")},
        {"banner\n\n0.14.2-beta.1\n2.0.0", QStringLiteral("0.14.2-beta.1")},
        {"1.2.3+build.7", QStringLiteral("1.2.3+build.7")},
        {"vl 1.2.3", std::nullopt},
        {"1.2.3\r", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"١.٢.٣", std::nullopt},
        {"1.2.3_x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLIInstallation::validVersion(QString::fromUtf8(c.output)), c.version) << c.output;
    }
}

TEST(CLIVersion, SupportsNode2219AndLater) {
    for (const char* yes : {"22.19.0", "22.20.1", "24.1.0", "v22.19.0", "23.0.0v"}) {
        EXPECT_TRUE(CLIDiscovery::supportsNode(QString::fromLatin1(yes))) << yes;
    }
    for (const char* no : {"22.18.9", "22.19", "22.19.x", "20.11.0", "22.19.0.1", "22.+19.0", "", "v"}) {
        EXPECT_FALSE(CLIDiscovery::supportsNode(QString::fromLatin1(no))) << no;
    }
}

TEST(CLIDiscoveryFiles, ExecutablesFollowTheSearchPathOrder) {
    QTemporaryDir tmp;
    const QString a = tmp.filePath("a"), b = tmp.filePath("b"), c = tmp.filePath("c");
    vltest::writeScript(a + "/tool", "exit 0\n");
    vltest::writeScript(b + "/tool", "exit 0\n");
    QDir().mkpath(c);
    QFile plain(c + "/tool");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QDir().mkpath(tmp.filePath("d"));
    QFile::link(b + "/tool", tmp.filePath("d/tool"));
    QDir().mkpath(tmp.filePath("e/tool"));
    const QString path =
        b + "/:" + c + "::relative:" + a + ":" + b + ":" + tmp.filePath("d") + ":" + tmp.filePath("e");
    EXPECT_EQ(CLIDiscovery::executables("tool", path),
              (QStringList{b + "/tool", a + "/tool", tmp.filePath("d/tool")}));
}

TEST(CLIDiscoveryFiles, ShellPathsKeepOnlyExistingZshAndBash) {
    QTemporaryDir tmp;
    const QString myBash = vltest::writeScript(tmp.filePath("bin/bash"), "exit 0\n");
    const QString fish = vltest::writeScript(tmp.filePath("bin/fish"), "exit 0\n");
    auto expected = [](QStringList list) {
        QStringList kept;
        for (const QString& shell : list) {
            if (QFileInfo(shell).isExecutable() && !kept.contains(shell)) {
                kept.append(shell);
            }
        }
        return kept;
    };
    EXPECT_EQ(CLIDiscovery::shellPaths(fish), expected({"/bin/zsh", "/bin/bash"}));
    EXPECT_EQ(CLIDiscovery::shellPaths(QStringLiteral("bash")), expected({"/bin/zsh", "/bin/bash"}));
    EXPECT_EQ(CLIDiscovery::shellPaths(myBash), expected({myBash, "/bin/zsh", "/bin/bash"}));
    EXPECT_EQ(CLIDiscovery::shellPaths(QStringLiteral("/bin/bash")), expected({"/bin/bash", "/bin/zsh"}));
}

// A temporary home with fake login shells, Node.js runtimes, npm and vl tools.
class CLIDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    QString path(const QString& relative) const { return m_home.filePath(relative); }

    // A login shell that prints start-up noise (a stale marker too) and then runs the probe with
    // `searchPath` as its PATH.
    QString shellReporting(const QString& searchPath, const QString& name = QStringLiteral("bash")) {
        return vltest::writeScript(
            path("shells/" + name),
            "echo 'Welcome to the machine'\necho 'VL_PATH_00000000-0000-0000-0000-000000000000=/stale'\n"
            "echo \"$1\" >> " +
                vltest::shellQuoted(path("shell.log")) + "\nPATH=" + vltest::shellQuoted(searchPath) +
                " exec /bin/sh -c \"$2\"\n");
    }

    CLIDiscovery discovery(QStringList shells, const QString& ownPath = QString()) {
        CLIDiscovery discovery(CLIInstallation(m_home.path(), QMap<QString, QString>{}).environment());
        discovery.environment.insert("PATH", ownPath.isEmpty() ? path("empty") : ownPath);
        discovery.shells = shells;
        return discovery;
    }

    QString tool(const QString& folder, const QString& output) {
        return vltest::writeScript(path(folder + "/vl"), "[ \"$1\" = --version ] || exit 9\nprintf '%s\\n' " +
                                                             vltest::shellQuoted(output) + "\n");
    }

    QTemporaryDir m_home;
};

TEST_F(CLIDiscoveryTest, OutdatedNodeIsSkippedAndTheNextOneWithItsNpmIsKept) {
    vltest::writeFakeNode(path("old/node"), "20.11.0");
    const QString node = vltest::writeFakeNode(path("new/bin/node"), "22.19.0");
    vltest::writeScript(path("new/lib/node_modules/npm/bin/npm-cli.js"), "echo 10.9.2\n");
    const QString searchPath = path("old") + ":" + path("new/bin");

    const CLIDiscovery::Result result = discovery({shellReporting(searchPath)}).inspect();
    EXPECT_FALSE(result.cli);
    ASSERT_TRUE(result.runtime);
    EXPECT_EQ(result.runtime->node, (CLIDiscovery::Program{node, "22.19.0", searchPath}));
    EXPECT_EQ(result.runtime->npm, path("new/lib/node_modules/npm/bin/npm-cli.js"));
    EXPECT_EQ(result.outdatedNodes, QStringList{"20.11.0"});
    EXPECT_TRUE(result.problems.isEmpty());
    EXPECT_EQ(result.summary(), "未找到 VL CLI，将复用 Node 22.19.0 安装。");
    EXPECT_TRUE(result.mayBootstrap());
    // The shell was asked with each flag set, though they all told the same PATH.
    QFile log(path("shell.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), "-lic\n-ic\n-lc\n");
}

TEST_F(CLIDiscoveryTest, NpmOnTheSearchPathIsResolvedThroughItsLink) {
    const QString node = vltest::writeFakeNode(path("n/node"), "24.1.0");
    vltest::writeScript(path("pkg/npm/bin/npm-cli.js"), "echo 10.9.2\n");
    QFile::link(path("pkg/npm/bin/npm-cli.js"), path("n/npm"));
    const CLIDiscovery::Result result = discovery({shellReporting(path("n"))}).inspect();
    ASSERT_TRUE(result.runtime);
    EXPECT_EQ(result.runtime->npm, QFileInfo(path("pkg/npm/bin/npm-cli.js")).canonicalFilePath());
}

TEST_F(CLIDiscoveryTest, NodeThatFailsItsModuleCheckIsAProblemOnlyWithoutAnyRuntime) {
    const QString broken = vltest::writeFakeNode(path("broken/node"), "22.19.0", 1);
    vltest::writeFakeNode(path("good/node"), "22.19.0");
    const CLIDiscovery::Result alone = discovery({shellReporting(path("broken"))}).inspect();
    EXPECT_FALSE(alone.runtime);
    EXPECT_EQ(alone.problems, QStringList{"Node 无法验证：" + broken});
    EXPECT_EQ(alone.summary(), "检测未完成：Node 无法验证：" + broken + "。未自动安装。");
    EXPECT_FALSE(alone.mayBootstrap());

    const CLIDiscovery::Result next =
        discovery({shellReporting(path("broken") + ":" + path("good"))}).inspect();
    ASSERT_TRUE(next.runtime);
    EXPECT_EQ(next.runtime->node.path, path("good/node"));
    EXPECT_FALSE(next.runtime->npm);
    EXPECT_TRUE(next.problems.isEmpty());
    EXPECT_EQ(next.summary(), "已找到 Node 22.19.0，但没有可用 npm；不会重复下载 Node。");
    EXPECT_FALSE(next.mayBootstrap());
}

TEST_F(CLIDiscoveryTest, ToolFoundOnTheOwnPathClearsEveryShellFailure) {
    const QString failing = vltest::writeScript(path("shells/zsh"), "exit 1\n");
    const QString vl = tool("tools", "vl banner\n0.9.1");
    const CLIDiscovery::Result result = discovery({failing}, path("tools")).inspect();
    ASSERT_TRUE(result.cli);
    EXPECT_EQ(*result.cli, (CLIDiscovery::Program{vl, "0.9.1", path("tools")}));
    EXPECT_TRUE(result.problems.isEmpty());
    EXPECT_EQ(result.summary(), "已检测到现有 CLI，直接使用，不重复安装。");
    EXPECT_FALSE(result.mayBootstrap());
}

TEST_F(CLIDiscoveryTest, FailuresOfShellsAndToolsAreReportedInOrder) {
    const QString failing = vltest::writeScript(path("shells/zsh"), "exit 1\n");
    const QString silent = vltest::writeScript(path("shells/bash"), "echo no marker here\n");
    const QString vl = tool("tools", "vl 1.2.3");
    vltest::writeFakeNode(path("old/node"), "20.11.0");
    const CLIDiscovery::Result result =
        discovery({failing, silent}, path("tools") + ":" + path("old")).inspect();
    EXPECT_FALSE(result.cli);
    EXPECT_EQ(result.outdatedNodes, QStringList{"20.11.0"});
    EXPECT_EQ(result.problems, (QStringList{"zsh -lic 失败或超时", "zsh -ic 失败或超时", "zsh -lc 失败或超时",
                                            "bash -lic 失败或超时", "bash -ic 失败或超时",
                                            "bash -lc 失败或超时", "已找到 vl 但无法运行：" + vl}));
    EXPECT_TRUE(result.summary().startsWith("检测未完成：zsh -lic 失败或超时；zsh -ic 失败或超时；"));
    EXPECT_TRUE(result.summary().endsWith("已找到 vl 但无法运行：" + vl + "。未自动安装。"));
}

TEST_F(CLIDiscoveryTest, SummariesWhenNothingUsableIsFound) {
    vltest::writeFakeNode(path("old/node"), "20.11.0");
    vltest::writeFakeNode(path("older/node"), "18.0.0");
    const CLIDiscovery::Result outdated =
        discovery({shellReporting(path("old") + ":" + path("older") + ":" + path("old"))}).inspect();
    EXPECT_EQ(outdated.summary(), "现有 Node 20.11.0、18.0.0 不满足 >=22.19.0，需要兼容运行环境。");
    EXPECT_TRUE(outdated.mayBootstrap());

    const CLIDiscovery::Result nothing = discovery({shellReporting(path("nothing"))}).inspect();
    EXPECT_EQ(nothing.summary(), "未找到 VL CLI 和 Node，需要安装运行环境。");
    EXPECT_TRUE(nothing.mayBootstrap());

    // A slow shell is a failure of that probe, not a hang.
    const QString slow = vltest::writeScript(path("shells/zsh"), "exec sleep 5\n");
    CLIDiscovery timed = discovery({slow});
    timed.shellTimeout = 0.1;
    EXPECT_EQ(timed.inspect().problems.first(), "zsh -lic 失败或超时");
}

TEST(CLIDiscoveryResult, ProblemsWinOverARuntimeInTheSummary) {
    CLIDiscovery::Result result;
    result.runtime = CLIDiscovery::Runtime{{"/n/node", "22.19.0", "/n"}, QStringLiteral("/n/npm-cli.js")};
    result.problems = QStringList{"zsh -lic 失败或超时"};
    EXPECT_EQ(result.summary(), "检测未完成：zsh -lic 失败或超时。未自动安装。");
    EXPECT_FALSE(result.mayBootstrap());
}

} // namespace
