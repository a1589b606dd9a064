#include "cli/BrowserSettingsView.h"
#include "cli/CLIInstallationError.h"
#include "cli/MacBrowserConnection.h"

#include "cli/FakeTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::BrowserSettingsView;
using vl::MacBrowserConnection;

namespace {

// Resources with the bridge script, and a fake Node.js on the child PATH that answers the script's
// commands with the reply in `reply` and logs them.
class MacBrowserConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        QDir().mkpath(path("home"));
        vltest::writeScript(path("resources/Browser/bridge.mjs"), "");
        setReply("{\"installed\":true}");
    }
    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    void setReply(const QByteArray& reply) {
        QFile file(path("reply"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reply);
    }
    QString log() const {
        QFile file(path("node.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString nodeAnswering(const QString& folder) {
        return vltest::writeFakeNode(path(folder + "/node"), "22.19.0", 0,
                                     "echo \"$2\" >> " + vltest::shellQuoted(path("node.log")) + "\ncat " +
                                         vltest::shellQuoted(path("reply")) + "\n");
    }
    MacBrowserConnection connection() const {
        vl::CLIInstallation installation(path("home"), QMap<QString, QString>{{"PATH", path("sys")}});
        installation.discoveryShells = QStringList{};
        return MacBrowserConnection(installation, path("resources"));
    }
    QString failure(const QStringList& arguments) const {
        try {
            connection().run(arguments);
        } catch (const vl::Error& error) {
            return error.description();
        }
        return {};
    }

    QTemporaryDir m_tmp;
};

TEST_F(MacBrowserConnectionTest, CommandLineUsesDiscoveredNodeElseTheShippedRuntime) {
    EXPECT_EQ(failure({"status"}), "请先在命令行设置中安装 VL 运行环境。");

    // Nothing found, but the application's own runtime is complete.
    vltest::writeScript(path("resources/Runtime/node"), "exit 0\n");
    vltest::writeScript(path("resources/Runtime/package/dist/cli.js"), "");
    QFile manifest(path("resources/Runtime/package/package.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write("{\"version\":\"2.0.0\"}");
    manifest.close();
    EXPECT_EQ(connection().command({"call", "tabs", "{}"}),
              (QStringList{path("resources/Runtime/node"), path("resources/Browser/bridge.mjs"), "call",
                           "tabs", "{}"}));

    const QString node = nodeAnswering("sys");
    EXPECT_EQ(connection().command({"status"}),
              (QStringList{node, path("resources/Browser/bridge.mjs"), "status"}));

    QFile::remove(path("resources/Browser/bridge.mjs"));
    EXPECT_EQ(failure({"status"}), "此 App 缺少 Chrome 连接组件，请安装新版本。");
}

TEST_F(MacBrowserConnectionTest, RepliesMustBeOneJsonObject) {
    nodeAnswering("sys");
    EXPECT_EQ(connection().run({"status"}).value("installed"), QJsonValue(true));
    setReply("[true]");
    EXPECT_EQ(failure({"status"}), "Chrome 连接状态无法读取。");
    setReply("bridge: starting\n{\"installed\":true}");
    const QString parse = failure({"status"});
    EXPECT_FALSE(parse.isEmpty());
    EXPECT_NE(parse, "Chrome 连接状态无法读取。");
}

TEST(MacBrowserConnectionStatus, TextsFollowTheReplyFlags) {
    const struct {
        const char* reply;
        const char* status;
    } cases[] = {
        {R"({"connected":true,"enabled":true})", "已连接 · 浏览器协助已开启"},
        {R"({"connected":true})", "已连接 · 请在插件中开启协助"},
        {R"({"installed":true,"connected":false})", "连接组件已安装 · 等待 Chrome 插件连接"},
        {R"({"installed":true,"connected":"true","enabled":true})", "连接组件已安装 · 等待 Chrome 插件连接"},
        {R"({})", "尚未安装 Chrome 连接组件"},
        {R"({"installed":1})", "尚未安装 Chrome 连接组件"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacBrowserConnection::statusText(QJsonDocument::fromJson(c.reply).object()),
                  QString::fromUtf8(c.status))
            << c.reply;
    }
}

TEST_F(MacBrowserConnectionTest, ThePageChecksOnceAndInstallsOnRequest) {
    nodeAnswering("sys");
    BrowserSettingsView page(connection());
    int finished = 0;
    QObject::connect(&page, &BrowserSettingsView::finished, [&] { ++finished; });
    EXPECT_EQ(page.status(), "正在检测…");
    page.show();
    ASSERT_TRUE(vltest::waitFor([&] { return finished == 1; }));
    EXPECT_EQ(page.status(), "连接组件已安装 · 等待 Chrome 插件连接");
    page.hide();
    page.show();
    QTest::qWait(50);
    EXPECT_EQ(log(), "status\n");

    setReply("{\"installed\":true,\"connected\":true,\"enabled\":true}");
    page.perform(true);
    EXPECT_FALSE(page.findChild<QPushButton*>("browser-check")->isEnabled());
    page.perform(false);
    ASSERT_TRUE(vltest::waitFor([&] { return finished == 2; }));
    EXPECT_EQ(page.status(), "已连接 · 浏览器协助已开启");
    EXPECT_EQ(log(), "status\ninstall\nstatus\n");
    EXPECT_TRUE(page.findChild<QPushButton*>("browser-check")->isEnabled());

    page.setChromeLauncher([](const QString& address) {
        EXPECT_EQ(address, "chrome://extensions");
        return false;
    });
    page.openChrome();
    EXPECT_EQ(page.status(), "请先安装 Chrome。");
    EXPECT_EQ(page.findChild<QLabel*>("browser-status")->textFormat(), Qt::PlainText);
}

TEST(BridgeScript, KeepsItsContractUnderNode) {
    const QString node = QStandardPaths::findExecutable("node");
    if (node.isEmpty()) {
        GTEST_SKIP() << "Node.js is not installed";
    }
    QTemporaryDir home;
    const QString script = QStringLiteral(VL_SOURCE_DIR "/Resources/Browser/bridge.mjs");
    auto run = [&](const QStringList& arguments, int* status = nullptr) {
        QProcess bridge;
        QProcessEnvironment environment;
        environment.insert("HOME", home.path());
        environment.insert("PATH", "/usr/bin:/bin");
        bridge.setProcessEnvironment(environment);
        bridge.start(node, QStringList{script} + arguments);
        bridge.waitForFinished();
        if (status) {
            *status = bridge.exitCode();
        }
        return QJsonDocument::fromJson(bridge.readAllStandardOutput());
    };
    EXPECT_EQ(run({"status"}).object(),
              QJsonDocument::fromJson(R"({"installed":false,"connected":false,"enabled":false})").object());
    int status = -1;
    EXPECT_EQ(run({"install"}, &status).object().value("installed"), QJsonValue(true));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run({"install"}, &status).object().value("installed"), QJsonValue(true));
    EXPECT_EQ(MacBrowserConnection::statusText(run({"status"}).object()),
              "连接组件已安装 · 等待 Chrome 插件连接");
    EXPECT_FALSE(QFileInfo::exists(home.filePath(".vantraloom/browser/extension")));
    const QJsonDocument call = run({"call", "tabs"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(call.isObject());
    EXPECT_EQ(call.object().value("ok"), QJsonValue(false));
}

} // namespace
