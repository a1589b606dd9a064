#include "cli/MacCLIInstaller.h"

#include "cli/FakeTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>

using vl::MacCLIInstaller;

namespace {

// A temporary home and bundle, a fake systemctl that prints the unit state from a file, and fake
// tools that log their command lines.
class MacCLIInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        QDir().mkpath(path("home"));
        QDir().mkpath(path("sys"));
        setHostState("ActiveState=inactive");
        vltest::writeScript(path("systemctl"), "PATH=/usr/bin:/bin\necho \"$@\" > " +
                                                   vltest::shellQuoted(path("systemctl.args")) + "\ncat " +
                                                   vltest::shellQuoted(path("host-state")) + "\n");
    }

    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    QString read(const QString& relative) const {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                              : QStringLiteral("(missing)");
    }
    void setHostState(const QByteArray& text) {
        QFile file(path("host-state"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text + "\n");
    }
    // The shipped runtime: its node logs its arguments and VL_APP_BUNDLE, and reports 2.0.0.
    void shippedRuntime() {
        const QString runtime = path("bundle/Runtime");
        vltest::writeScript(runtime + "/node", "echo \"$* | $VL_APP_BUNDLE\" >> " +
                                                   vltest::shellQuoted(path("node.log")) +
                                                   "\n[ \"$2\" = --version ] && echo 2.0.0\nexit 0\n");
        vltest::writeScript(runtime + "/package/dist/cli.js", "exit 0\n");
        QFile json(runtime + "/package/package.json");
        ASSERT_TRUE(json.open(QIODevice::WriteOnly));
        json.write("{\"version\":\"2.0.0\"}");
    }
    // A vl on the child PATH that logs its arguments and PATH.
    QString terminalTool(int hostStatus = 0) {
        return vltest::writeScript(
            path("sys/vl"), "[ \"$1\" = --version ] && { echo 1.5.0; exit 0; }\necho \"$* | $PATH\" >> " +
                                vltest::shellQuoted(path("vl.log")) + "\nexit " +
                                QString::number(hostStatus) + "\n");
    }

    std::unique_ptr<MacCLIInstaller> manager(MacCLIInstaller::Launch launch = {
                                                 true, "dev.vantraloom.controlcenter"}) {
        auto manager = std::make_unique<MacCLIInstaller>(
            path("home"), QMap<QString, QString>{{"PATH", path("sys")}}, path("bundle"), launch);
        manager->installation().root = path("home/.local/share/VantraLoom/CLI");
        manager->installation().discoveryShells = QStringList{};
        manager->appExtension().installation = manager->installation();
        manager->systemctlPath = path("systemctl");
        manager->prepareBridge = [this] { ++m_prepared; };
        return manager;
    }
    // Runs an operation and waits until it and the Host status refresh that follows have ended.
    void settle(MacCLIInstaller& manager, const std::function<void()>& operation, bool refreshes = true) {
        bool refreshed = false;
        const auto connection =
            QObject::connect(&manager, &MacCLIInstaller::hostStatusRefreshed, [&] { refreshed = true; });
        operation();
        EXPECT_TRUE(vltest::waitFor([&] { return !manager.busy() && (refreshed || !refreshes); }));
        QObject::disconnect(connection);
    }

    QTemporaryDir m_tmp;
    std::atomic<int> m_prepared{0};
};

TEST_F(MacCLIInstallerTest, StartRunsOnlyFromItsBundleUnderItsOwnIdentity) {
    shippedRuntime();
    for (const MacCLIInstaller::Launch& launch :
         {MacCLIInstaller::Launch{false, "dev.vantraloom.controlcenter"},
          MacCLIInstaller::Launch{true, "other.app"}}) {
        auto refused = manager(launch);
        refused->start();
        EXPECT_EQ(refused->status(), "尚未检测");
    }
    auto started = manager();
    started->start();
    EXPECT_EQ(started->status(), "App 已内置 VL；添加命令行入口是可选操作。");
    EXPECT_FALSE(started->checked());
    QDir(path("bundle/Runtime")).removeRecursively();
    auto broken = manager();
    broken->start();
    EXPECT_EQ(broken->status(), "App 内置运行环境不可用，请重新安装正式 App。");
    broken->start();
    EXPECT_EQ(broken->status(), "App 内置运行环境不可用，请重新安装正式 App。");
}

TEST_F(MacCLIInstallerTest, CheckStatusAndFailureRules) {
    const QString failingShell = vltest::writeScript(path("shells/bash"), "exit 1\n");
    auto bare = manager();
    bare->installation().discoveryShells = QStringList{failingShell};
    settle(*bare, [&] { bare->check(); });
    EXPECT_TRUE(bare->checked());
    EXPECT_TRUE(bare->failed());
    EXPECT_TRUE(bare->status().startsWith("检测未完成：bash -lic 失败或超时"));
    EXPECT_EQ(bare->hostStatus(), "本机 Host 未运行");
    EXPECT_EQ(m_prepared, 0);

    // The shipped runtime makes a missing terminal command no failure, whatever discovery lists.
    shippedRuntime();
    auto shipped = manager();
    shipped->installation().discoveryShells = QStringList{failingShell};
    settle(*shipped, [&] { shipped->check(); });
    EXPECT_FALSE(shipped->failed());
    EXPECT_EQ(shipped->status(), "App 内置 VL 已就绪，尚未添加终端命令入口。");

    // A found Node.js prepares the bridge; a found tool is shown with discovery's summary.
    vltest::writeFakeNode(path("sys/node"), "22.19.0");
    const QString vl = terminalTool();
    setHostState("Id=com.vantraloom.host.service\nActiveState=active");
    auto found = manager();
    settle(*found, [&] { found->check(); });
    EXPECT_EQ(found->available()->path, vl);
    EXPECT_EQ(found->runtime()->node.path, path("sys/node"));
    EXPECT_EQ(found->status(), "已检测到现有 CLI，直接使用，不重复安装。");
    EXPECT_EQ(m_prepared, 1);
    EXPECT_EQ(found->hostStatus(), "本机 Host 正在运行");
    EXPECT_EQ(read("systemctl.args"), "--user show -p ActiveState com.vantraloom.host.service\n");
}

TEST_F(MacCLIInstallerTest, HostStateIsRunningOnlyForAWholeActiveLine) {
    EXPECT_TRUE(MacCLIInstaller::hostRunning("Id=x\nActiveState=active\n"));
    EXPECT_TRUE(MacCLIInstaller::hostRunning("ActiveState=active"));
    EXPECT_FALSE(MacCLIInstaller::hostRunning("ActiveState=activating"));
    EXPECT_FALSE(MacCLIInstaller::hostRunning("XActiveState=active"));
    EXPECT_FALSE(MacCLIInstaller::hostRunning(""));

    auto failing = manager();
    failing->systemctlPath = path("missing-systemctl");
    settle(*failing, [&] { failing->refreshHostStatus(); });
    EXPECT_EQ(failing->hostStatus(), "本机 Host 未运行");
}

TEST_F(MacCLIInstallerTest, ExportAndRemoveTheShippedCommand) {
    shippedRuntime();
    auto app = manager();
    settle(
        *app, [&] { app->exportCommand(); }, false);
    ASSERT_FALSE(app->failed()) << app->status().toStdString();
    EXPECT_EQ(app->status(), "已添加。新开终端即可使用 vl；退出 App 后命令仍可运行。");
    EXPECT_TRUE(app->commandExported());
    EXPECT_EQ(app->available()->version, "2.0.0");

    app->removeCommand();
    EXPECT_EQ(app->status(), "已移除 App 命令入口，App 功能不受影响。");
    EXPECT_FALSE(app->commandExported());
    EXPECT_FALSE(app->available());

    // Exported, then someone else took the link: removing leaves their link and the texts alone.
    settle(
        *app, [&] { app->exportCommand(); }, false);
    const QString link = path("home/.local/bin/vl");
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(app->installation().managedLauncherPath(), link));
    const QString status = app->status();
    app->removeCommand();
    EXPECT_FALSE(app->commandExported());
    EXPECT_EQ(app->status(), status);
    EXPECT_TRUE(app->available());
    EXPECT_EQ(vl::CLIInstallation::linkDestination(link), app->installation().managedLauncherPath());

    // A refused export is a failure; a later removal keeps the failure flag.
    QFile::remove(link);
    QFile file(link);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    settle(
        *app, [&] { app->exportCommand(); }, false);
    EXPECT_TRUE(app->failed());
    EXPECT_EQ(app->status(), "~/.local/bin/vl 已有其他命令，未覆盖。请先移走该入口再添加。");
    QFile::remove(link);
    settle(
        *app, [&] { app->exportCommand(); }, false);
    settle(*app, [&] { app->install(true); });
    app->removeCommand();
    EXPECT_TRUE(app->failed());
    EXPECT_EQ(app->status(), "已移除 App 命令入口，App 功能不受影响。");
}

TEST_F(MacCLIInstallerTest, InstallReportsProgressInOrderThenItsResult) {
    const QString vl = terminalTool();
    auto manager = this->manager();
    QStringList seen;
    QObject::connect(manager.get(), &MacCLIInstaller::changed, [&] {
        if (seen.isEmpty() || seen.last() != manager->status()) {
            seen.append(manager->status());
        }
    });
    settle(*manager, [&] { manager->install(false); });
    EXPECT_EQ(seen, (QStringList{"正在准备安装…", "正在检查已有 CLI 和 Node…", "使用已有 CLI：" + vl,
                                 "安装成功。新开一个终端即可使用 vl；已验证版本和终端组件。"}));
    EXPECT_EQ(manager->available()->path, vl);
    EXPECT_EQ(m_prepared, 1);

    // A forced install over a foreign command link fails with the engine's text.
    QDir().mkpath(path("home/.local/bin"));
    QFile foreign(path("home/.local/bin/vl"));
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.close();
    settle(*manager, [&] { manager->install(true); });
    EXPECT_TRUE(manager->failed());
    EXPECT_EQ(manager->status(), "~/.local/bin/vl 已有其他安装，请保留或移动该文件后重试。");
    EXPECT_EQ(m_prepared, 1);
}

TEST_F(MacCLIInstallerTest, HostCommandsUseTheShippedRuntimeFirst) {
    auto none = manager();
    none->installHost(false);
    EXPECT_FALSE(none->busy());
    EXPECT_EQ(none->status(), "尚未检测");

    const QString vl = terminalTool();
    auto withTool = manager();
    settle(*withTool, [&] { withTool->check(); });
    settle(*withTool, [&] { withTool->installHost(false); });
    EXPECT_EQ(withTool->status(), "本机 Host 安装命令已完成。");
    settle(*withTool, [&] { withTool->installHost(true); });
    EXPECT_EQ(withTool->status(), "Host 重启命令已完成。");
    EXPECT_EQ(read("vl.log"), "host start --login | " + withTool->available()->searchPath +
                                  "\nhost restart | " + withTool->available()->searchPath + "\n");

    shippedRuntime();
    auto shipped = manager();
    settle(*shipped, [&] { shipped->installHost(true); });
    EXPECT_EQ(read("node.log"),
              path("bundle/Runtime/package/dist/cli.js") + " host restart | " + path("bundle") + "\n");

    terminalTool(3);
    QDir(path("bundle/Runtime")).removeRecursively();
    settle(*withTool, [&] { withTool->installHost(false); });
    EXPECT_TRUE(withTool->failed());
    EXPECT_EQ(withTool->status(), "Host 操作未完成，请先配置连接并检查 CLI 是否可用。");
}

TEST_F(MacCLIInstallerTest, BusyRefusesEveryOperation) {
    shippedRuntime();
    terminalTool();
    auto manager = this->manager();
    manager->installation().discoveryShells =
        QStringList{vltest::writeScript(path("shells/bash"), "sleep 0.3; exit 1\n")};
    bool refreshed = false;
    QObject::connect(manager.get(), &MacCLIInstaller::hostStatusRefreshed, [&] { refreshed = true; });
    manager->check();
    ASSERT_TRUE(manager->busy());
    manager->check();
    manager->exportCommand();
    manager->install(true);
    manager->installHost(false);
    manager->removeCommand();
    EXPECT_EQ(manager->status(), "正在检测 VL CLI…");
    EXPECT_TRUE(vltest::waitFor([&] { return refreshed && !manager->busy(); }));
    EXPECT_FALSE(manager->commandExported());
    EXPECT_FALSE(QFile::exists(path("node.log")));
}

} // namespace
