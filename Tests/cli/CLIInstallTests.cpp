#include "cli/CLICommand.h"
#include "cli/CLIInstallation.h"
#include "cli/CLIInstallationError.h"

#include "Support/HttpTestServer.h"
#include "cli/FakeTools.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <gtest/gtest.h>

#include <sys/stat.h>

using vl::CLIDiscovery;
using vl::CLIInstallation;

namespace {

// A temporary home with fake Node.js, npm and tool packages. npm lays out the package in the
// release it is given; the package's cli.js prints the version in `cli-version`.
class CLIInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        QDir().mkpath(home());
        QDir().mkpath(path("sys"));
        writeText("cli-version", "1.0.0\n");
        m_fakeNpm = QStringLiteral("PATH=/usr/bin:/bin\n"
                                   "[ \"$1\" = --version ] && { echo 10.9.2; exit 0; }\n"
                                   "[ \"$1\" = install ] || exit 9\n"
                                   "printf '%s\\n' \"$@\" > ") +
                    vltest::shellQuoted(path("npm.args")) + QStringLiteral("\n[ -f ") +
                    vltest::shellQuoted(path("npm-fails")) +
                    QStringLiteral(" ] && { echo 'npm ERR! boom'; exit 4; }\n"
                                   "pkg=\"$4/lib/node_modules/agent-vantraloom\"\n"
                                   "mkdir -p \"$pkg/dist\" \"$pkg/node_modules/node-pty\"\n"
                                   "cat > \"$pkg/dist/cli.js\" <<'EOS'\n"
                                   "[ \"$1\" = --version ] || exit 7\n"
                                   "v=$(cat ") +
                    vltest::shellQuoted(path("cli-version")) + QStringLiteral(")\n[ -f ") +
                    vltest::shellQuoted(path("bump")) + QStringLiteral(" ] && echo 2.0.0 > ") +
                    vltest::shellQuoted(path("cli-version")) +
                    QStringLiteral("\necho 'vl banner'\necho \"$v\"\nEOS\n");
        m_nodeOtherwise = QStringLiteral("case \"$2\" in *node-pty*) [ -d \"$(dirname "
                                         "\"$3\")/../node_modules/node-pty\" ] && exit 0; exit 5 ;; esac\n"
                                         "exit 3\n");
    }

    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    QString home() const { return path("home"); }
    QString root() const { return home() + "/.local/share/VantraLoom/CLI"; }
    void writeText(const QString& relative, const QByteArray& content) {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    QString readText(const QString& file) const {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("(missing)");
    }

    // Node.js 22.19.0 with its npm beside it, on the system PATH.
    void localNode() {
        vltest::writeFakeNode(path("sys/node"), "22.19.0", 0, m_nodeOtherwise);
        vltest::writeScript(path("lib/node_modules/npm/bin/npm-cli.js"), m_fakeNpm);
    }

    CLIInstallation installation() const {
        CLIInstallation installation(home(), QMap<QString, QString>{{"PATH", path("sys")}});
        installation.root = root();
        installation.discoveryShells = QStringList{};
        installation.architecture = QStringLiteral("x64");
        return installation;
    }

    struct Outcome {
        std::optional<CLIDiscovery::Program> program;
        QString error;
        QStringList progress;
    };
    // Runs the installation on a worker while this thread serves the test server.
    Outcome install(const CLIInstallation& installation, bool force = false) {
        Outcome outcome;
        QFuture<void> done = QtConcurrent::run([&] {
            try {
                outcome.program =
                    installation.install(force, [&](const QString& text) { outcome.progress.append(text); });
            } catch (const vl::Error& error) {
                outcome.error = error.description();
            }
        });
        while (!done.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return outcome;
    }

    QStringList releases() const {
        return QDir(root() + "/releases").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString current() const {
        return vl::CLIInstallation::linkDestination(root() + "/current").value_or(QString());
    }
    QStringList tree(const QString& folder) const {
        QStringList entries;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            entries.append(it.next());
        }
        entries.sort();
        return entries;
    }

    QTemporaryDir m_tmp;
    QString m_fakeNpm;
    QString m_nodeOtherwise;
};

const QString checking = QStringLiteral("正在检查已有 CLI 和 Node…");
const QString installing = QStringLiteral("正在安装 VL CLI 和终端组件…");
const QString verifying = QStringLiteral("正在验证 CLI 和本机终端组件…");
const QString shellPath = QStringLiteral("正在设置终端命令路径…");

TEST_F(CLIInstallTest, AFoundToolIsReusedAndNothingIsWritten) {
    const QString vl = vltest::writeScript(path("sys/vl"), "echo 3.1.4\n");
    const QStringList before = tree(home());
    const Outcome outcome = install(installation());
    ASSERT_EQ(outcome.error, QString());
    EXPECT_EQ(*outcome.program, (CLIDiscovery::Program{vl, "3.1.4", home() + "/.local/bin:" + path("sys")}));
    EXPECT_EQ(outcome.progress, (QStringList{checking, "使用已有 CLI：" + vl}));
    EXPECT_EQ(tree(home()), before);
}

TEST_F(CLIInstallTest, InstallsIntoANewReleaseWithTheLocalNode) {
    localNode();
    const CLIInstallation target = installation();
    const Outcome first = install(target);
    ASSERT_EQ(first.error, QString());
    const QString node = path("sys/node");
    EXPECT_EQ(first.progress,
              (QStringList{checking, "复用本机 Node 22.19.0：" + node, installing, verifying, shellPath}));
    const QString link = home() + "/.local/bin/vl";
    const QString installPath = path("sys") + ":" + home() + "/.local/bin:" + path("sys");
    EXPECT_EQ(*first.program, (CLIDiscovery::Program{link, "1.0.0", installPath}));

    ASSERT_EQ(releases().size(), 1);
    const QString release = root() + "/releases/" + releases().first();
    EXPECT_EQ(current(), release);
    EXPECT_EQ(CLIInstallation::linkDestination(link), root() + "/current/launcher");
    EXPECT_EQ(readText(path("npm.args")).split('\n', Qt::SkipEmptyParts),
              (QStringList{"install", "--global", "--prefix", release, "agent-vantraloom@latest",
                           "--registry=https://registry.npmjs.org/", "--userconfig=/dev/null",
                           "--globalconfig", release + "/empty-global.npmrc", "--cache", root() + "/cache",
                           "--no-audit", "--no-fund", "--fetch-timeout=120000", "--fetch-retries=2"}));
    EXPECT_FALSE(QFile::exists(release + "/empty-global.npmrc"));
    EXPECT_EQ(readText(release + "/launcher"),
              "#!/bin/sh\n# VantraLoom managed CLI\nexport PATH='" + installPath + "'\nexec '" + node +
                  "' '" + release + "/lib/node_modules/agent-vantraloom/dist/cli.js' \"$@\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(release + "/launcher").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(root()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(readText(home() + "/.zshrc").contains(CLIInstallation::pathMarker));

    // Now the tool is found first on the child PATH: an unforced install reuses it...
    const Outcome reuse = install(target);
    EXPECT_EQ(reuse.progress, (QStringList{checking, "使用已有 CLI：" + link}));
    EXPECT_EQ(releases().size(), 1);
    // ...and a forced one adds a second release and moves only `current`.
    const Outcome forced = install(target, true);
    ASSERT_EQ(forced.error, QString());
    ASSERT_EQ(releases().size(), 2);
    EXPECT_NE(current(), release);
    EXPECT_TRUE(QFileInfo::exists(release + "/launcher"));
    EXPECT_EQ(QDir(root()).entryList({"next-*"}, QDir::AllEntries | QDir::System), QStringList());
}

TEST_F(CLIInstallTest, OnlyAFreeOrManagedCommandLinkIsAccepted) {
    localNode();
    const QString link = home() + "/.local/bin/vl";
    const QString refused = QStringLiteral("~/.local/bin/vl 已有其他安装，请保留或移动该文件后重试。");
    const struct {
        const char* name;
        std::function<void()> make;
        bool accepted;
    } cases[] = {
        {"link to the application launcher", [&] { QFile::link(root() + "/app-launcher", link); }, false},
        {"broken link elsewhere", [&] { QFile::link(path("gone/vl"), link); }, false},
        {"relative spelling of the managed launcher",
         [&] { QFile::link("../share/VantraLoom/CLI/current/launcher", link); }, false},
        {"regular file", [&] { writeText("home/.local/bin/vl", "#!/bin/sh\n"); }, false},
        {"folder", [&] { QDir().mkpath(link); }, false},
        {"broken link to the managed launcher", [&] { QFile::link(root() + "/current/launcher", link); },
         true},
    };
    for (const auto& c : cases) {
        QDir(root()).removeRecursively();
        QDir(home() + "/.local/bin").removeRecursively();
        QDir().mkpath(home() + "/.local/bin");
        c.make();
        const Outcome outcome = install(installation(), true);
        if (c.accepted) {
            EXPECT_EQ(outcome.error, QString()) << c.name;
            EXPECT_EQ(CLIInstallation::linkDestination(link), root() + "/current/launcher") << c.name;
        } else {
            EXPECT_EQ(outcome.error, refused) << c.name;
            EXPECT_FALSE(QFileInfo::exists(root())) << c.name;
        }
    }
}

TEST_F(CLIInstallTest, FailuresBeforeTheSwitchLeaveThePreviousReleaseCurrent) {
    localNode();
    ASSERT_EQ(install(installation()).error, QString());
    const QString previous = current();

    writeText("npm-fails", "");
    EXPECT_EQ(install(installation(), true).error,
              QStringLiteral("node 执行失败（4）。请检查网络和磁盘空间后重试。"));
    EXPECT_EQ(releases().size(), 1);
    EXPECT_EQ(current(), previous);
    QFile::remove(path("npm-fails"));

    // `current` replaced by a folder: the rename cannot land.
    QFile::remove(root() + "/current");
    QDir().mkpath(root() + "/current/keep");
    EXPECT_EQ(install(installation(), true).error, QStringLiteral("无法启用 CLI，请检查安装目录权限。"));
    EXPECT_EQ(releases(), QStringList{QFileInfo(previous).fileName()});
    EXPECT_EQ(QDir(root()).entryList({"next-*"}, QDir::AllEntries | QDir::System), QStringList());
}

TEST_F(CLIInstallTest, AVersionMismatchAfterTheSwitchKeepsTheNewRelease) {
    localNode();
    writeText("bump", "");
    const Outcome outcome = install(installation());
    EXPECT_EQ(outcome.error, QStringLiteral("安装完成，但命令入口未通过验证，请点击修复。"));
    ASSERT_EQ(releases().size(), 1);
    EXPECT_EQ(current(), root() + "/releases/" + releases().first());
}

TEST_F(CLIInstallTest, NotForcedItRefusesWhatDiscoveryCannotBootstrap) {
    vltest::writeFakeNode(path("sys/node"), "22.19.0", 0, m_nodeOtherwise);
    const Outcome outcome = install(installation());
    EXPECT_EQ(outcome.error, QStringLiteral("已找到 Node 22.19.0，但没有可用 npm；不会重复下载 Node。"));
    EXPECT_EQ(install(installation(), true).error,
              QStringLiteral("已找到 Node 22.19.0，但缺少可用 npm。请补齐 npm；不会重复下载 Node。"));
    EXPECT_EQ(releases(), QStringList());
}

TEST(CLIArchive, PicksTheFirstWellFormedNode24LinuxArchive) {
    const QString good = QString(64, 'a');
    const QString list = QString("%1  node-v24.3.0-darwin-x64.tar.gz\n"
                                 "%2  node-v24.3.0-linux-x64.tar.gz\n"
                                 "%1  node-v22.9.0-linux-x64.tar.gz\n"
                                 "%1  node-v24.3.0-linux-x64.tar.xz\n"
                                 "%1 extra node-v24.3.0-linux-x64.tar.gz\n"
                                 "%3  node-v24.3.0-linux-x64.tar.gz\n"
                                 "%1  node-v24.3.0-linux-arm64.tar.gz\n"
                                 "\n"
                                 "%4\tnode-v24.3.1-linux-x64.tar.gz\n")
                             .arg(good, QString(64, 'A'), QString(63, 'b'), QString(64, 'c'));
    EXPECT_EQ(CLIInstallation::archive(list, "x64"),
              std::make_pair(QString("node-v24.3.1-linux-x64.tar.gz"), QString(64, 'c')));
    EXPECT_EQ(CLIInstallation::archive(list, "arm64"),
              std::make_pair(QString("node-v24.3.0-linux-arm64.tar.gz"), good));
    EXPECT_THROW(CLIInstallation::archive(list, "ppc64le"), vl::CLIInstallationError);
}

// Downloads go through a fake curl that insists on the exact arguments and then fetches the file
// from the loopback test server over plain HTTP.
class CLIDownloadTest : public CLIInstallTest {
protected:
    void SetUp() override {
        CLIInstallTest::SetUp();
        ASSERT_TRUE(m_server.listen());
        vltest::writeScript(
            path("tools/curl"),
            "PATH=/usr/bin:/bin\nprintf '%s\\n' \"$*\" >> " + vltest::shellQuoted(path("curl.log")) +
                "\n[ \"$1 $2 $3 $4 $5 $6 $7 $8 $9 ${10} ${11} ${12} ${13} ${14} ${15}\" = "
                "'--fail --silent --show-error --location --proto =https --proto-redir =https "
                "--connect-timeout 20 "
                "--max-time 240 --retry 2 --max-filesize' ] || exit 90\n"
                "[ \"${17}\" = --output ] && [ $# -eq 19 ] || exit 91\n"
                "case \"${19}\" in https://*) ;; *) exit 92 ;; esac\n"
                "exec /usr/bin/curl --fail --silent --show-error --max-filesize \"${16}\" --output \"${18}\" "
                "\"http://${19#https://}\"\n");
        vltest::writeScript(path("tools/tar"), "PATH=/usr/bin:/bin\necho \"$@\" >> " +
                                                   vltest::shellQuoted(path("tar.log")) +
                                                   "\nexec /usr/bin/tar \"$@\"\n");

        // A real archive that real tar unpacks: Node.js and npm of the downloaded runtime.
        const QString top = path("dist/node-v24.3.0-linux-x64");
        vltest::writeFakeNode(top + "/bin/node", "24.3.0", 0, m_nodeOtherwise);
        vltest::writeScript(top + "/lib/node_modules/npm/bin/npm-cli.js", m_fakeNpm);
        QProcess tar;
        tar.start("/usr/bin/tar",
                  {"-czf", path("node.tar.gz"), "-C", path("dist"), "node-v24.3.0-linux-x64"});
        ASSERT_TRUE(tar.waitForFinished());
        QFile archive(path("node.tar.gz"));
        ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
        m_archive = archive.readAll();
        serveChecksum(QCryptographicHash::hash(m_archive, QCryptographicHash::Sha256).toHex());
        m_server.setResponse("/dist/v24.3.0/node-v24.3.0-linux-x64.tar.gz",
                             {200, m_archive, "application/gzip"});
    }

    void serveChecksum(const QByteArray& hash) {
        m_server.setResponse("/dist/latest-v24.x/SHASUMS256.txt",
                             {200,
                              QByteArray(64, 'f') + "  node-v24.3.0-darwin-arm64.tar.gz\n" + hash +
                                  "  node-v24.3.0-linux-x64.tar.gz\n",
                              "text/plain"});
    }

    CLIInstallation downloading() const {
        CLIInstallation installation = this->installation();
        installation.curlPath = path("tools/curl");
        installation.tarPath = path("tools/tar");
        installation.nodeDistributionServer = QStringLiteral("https://127.0.0.1:%1").arg(m_server.port());
        return installation;
    }

    vltest::HttpTestServer m_server;
    QByteArray m_archive;
};

TEST_F(CLIDownloadTest, DownloadsCheckedNode24WhenNoneIsUsable) {
    vltest::writeFakeNode(path("sys/node"), "20.11.0");
    const Outcome outcome = install(downloading());
    ASSERT_EQ(outcome.error, QString()) << readText(path("curl.log")).toStdString();
    EXPECT_EQ(outcome.progress, (QStringList{checking, "现有 Node 版本不兼容，正在下载 Node.js 24…",
                                             installing, verifying, shellPath}));
    const QString release = root() + "/releases/" + releases().value(0);
    const QString port = QString::number(m_server.port());
    EXPECT_EQ(
        readText(path("curl.log")),
        "--fail --silent --show-error --location --proto =https --proto-redir =https --connect-timeout 20 "
        "--max-time 240 --retry 2 --max-filesize 100000 --output " +
            release + "/SHASUMS256.txt https://127.0.0.1:" + port +
            "/dist/latest-v24.x/SHASUMS256.txt\n"
            "--fail --silent --show-error --location --proto =https --proto-redir =https --connect-timeout "
            "20 "
            "--max-time 240 --retry 2 --max-filesize 100000000 --output " +
            release + "/node-v24.3.0-linux-x64.tar.gz https://127.0.0.1:" + port +
            "/dist/v24.3.0/node-v24.3.0-linux-x64.tar.gz\n");
    EXPECT_EQ(readText(path("tar.log")), "-xzf " + release +
                                             "/node-v24.3.0-linux-x64.tar.gz --strip-components=1 -C " +
                                             release + "/runtime\n");
    EXPECT_TRUE(QFileInfo(release + "/runtime/bin/node").isExecutable());
    EXPECT_FALSE(QFileInfo::exists(release + "/SHASUMS256.txt"));
    EXPECT_FALSE(QFileInfo::exists(release + "/node-v24.3.0-linux-x64.tar.gz"));
    EXPECT_TRUE(readText(release + "/launcher").contains("exec '" + release + "/runtime/bin/node' "));
}

TEST_F(CLIDownloadTest, ABadChecksumStopsBeforeUnpacking) {
    serveChecksum(QByteArray(64, '0'));
    const Outcome outcome = install(downloading());
    EXPECT_EQ(outcome.error, QStringLiteral("Node.js 下载校验失败，请重新安装。"));
    EXPECT_EQ(outcome.progress.value(1), QStringLiteral("未找到可用 Node，正在下载 Node.js 24…"));
    EXPECT_FALSE(QFile::exists(path("tar.log")));
    EXPECT_EQ(releases(), QStringList());
}

} // namespace
