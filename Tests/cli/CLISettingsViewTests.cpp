#include "cli/BrowserSettingsView.h"
#include "cli/CLIConnectionSource.h"
#include "cli/CLIInstallationError.h"
#include "cli/CLIPairingSheet.h"
#include "cli/CLISettingsView.h"
#include "cli/MacCLIInstaller.h"

#include "cli/FakeTools.h"

#include "Support/Snapshot.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vl::CLISettingsView;
using vl::MacCLIInstaller;

namespace {

class FakeModel : public vl::CLIConnectionSource {
public:
    std::optional<vl::ConnectionSettings> profile;
    QString exportError;
    bool pairingFails = false;
    int exports = 0;

    std::optional<vl::ConnectionSettings> activeProfile() const override { return profile; }
    void exportCLIConnection() override {
        ++exports;
        if (!exportError.isEmpty()) {
            throw vl::CLIInstallationError(exportError);
        }
    }
    QString createLocalCLIPairing() override {
        if (pairingFails) {
            throw vl::CLIInstallationError("keychain locked");
        }
        return "vl1_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    }
};

class CLISettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        QDir().mkpath(path("home"));
        vltest::writeScript(path("systemctl"), "echo ActiveState=inactive\n");
    }
    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    void shippedRuntime() {
        vltest::writeScript(path("bundle/Runtime/node"), "echo 2.0.0\n");
        vltest::writeScript(path("bundle/Runtime/package/dist/cli.js"), "");
        QFile json(path("bundle/Runtime/package/package.json"));
        ASSERT_TRUE(json.open(QIODevice::WriteOnly));
        json.write("{\"version\":\"2.0.0\"}");
    }
    std::unique_ptr<MacCLIInstaller> manager() {
        auto manager =
            std::make_unique<MacCLIInstaller>(path("home"), QMap<QString, QString>{{"PATH", path("sys")}},
                                              path("bundle"), MacCLIInstaller::Launch{});
        manager->installation().root = path("home/.local/share/VantraLoom/CLI");
        manager->installation().discoveryShells = QStringList{};
        manager->appExtension().installation = manager->installation();
        manager->systemctlPath = path("systemctl");
        manager->prepareBridge = [] {};
        return manager;
    }
    static bool shown(CLISettingsView& page, const char* name) {
        auto* widget = page.findChild<QWidget*>(name);
        return widget && widget->isVisibleTo(&page);
    }
    static bool enabled(CLISettingsView& page, const char* name) {
        auto* widget = page.findChild<QWidget*>(name);
        return widget && widget->isEnabled() && widget->parentWidget()->isEnabled();
    }

    QTemporaryDir m_tmp;
};

TEST_F(CLISettingsViewTest, RowsFollowTheManagerAndTheActiveConnection) {
    shippedRuntime();
    auto installer = manager();
    FakeModel model;
    CLISettingsView page(*installer, model);
    page.resize(640, 900);
    page.show();
    ASSERT_TRUE(vltest::waitFor([&] { return installer->checked() && !installer->busy(); }));
    EXPECT_TRUE(shown(page, "export-bundled-cli"));
    EXPECT_EQ(page.findChild<QPushButton*>("export-bundled-cli")->text(), "添加到命令行");
    EXPECT_FALSE(shown(page, "remove-bundled-cli"));
    EXPECT_FALSE(shown(page, "install-cli"));
    EXPECT_FALSE(shown(page, "use-connection-for-cli"));
    EXPECT_TRUE(enabled(page, "host-start"));
    EXPECT_EQ(page.findChild<QLabel*>("cli-install-status")->text(),
              "App 内置 VL 已就绪，尚未添加终端命令入口。");
    vltest::saveSnapshot(page, "cli-page-shipped");

    // Shown again: no second check.
    page.hide();
    page.show();
    EXPECT_FALSE(installer->busy());

    // While busy, every button is off.
    installer->installation().discoveryShells =
        QStringList{vltest::writeScript(path("slow/bash"), "sleep 0.3\n")};
    installer->check();
    for (const char* name :
         {"export-bundled-cli", "check-cli", "create-pairing", "host-start", "host-restart"}) {
        EXPECT_FALSE(enabled(page, name)) << name;
    }
    ASSERT_TRUE(vltest::waitFor([&] { return !installer->busy(); }));

    model.profile = vl::ConnectionSettings(QUuid::createUuid(), "wss://relay.example/r/x", "h1", "secret", "",
                                           "  书房 Mac  ", std::nullopt);
    emit model.activeProfileChanged();
    EXPECT_TRUE(shown(page, "use-connection-for-cli"));
    page.findChild<QPushButton*>("use-connection-for-cli")->click();
    EXPECT_EQ(page.message(),
              "CLI 已使用相同 Relay 和配对信息。多 Host 时使用 vl --host <Host ID> 选择目标。");
    model.exportError = "无法写入 CLI 配置";
    page.exportConnection();
    EXPECT_EQ(page.message(), "无法写入 CLI 配置");
    EXPECT_EQ(page.findChild<QLabel*>("cli-message")->textFormat(), Qt::PlainText);
}

TEST_F(CLISettingsViewTest, WithoutTheShippedRuntimeTheStandAloneInstallIsOffered) {
    auto installer = manager();
    installer->installation().discoveryShells =
        QStringList{vltest::writeScript(path("shells/zsh"), "exit 1\n")};
    FakeModel model;
    CLISettingsView page(*installer, model);
    page.resize(640, 900);
    page.show();
    ASSERT_TRUE(vltest::waitFor([&] { return installer->checked() && !installer->busy(); }));
    EXPECT_FALSE(shown(page, "export-bundled-cli"));
    EXPECT_TRUE(shown(page, "install-cli"));
    EXPECT_FALSE(enabled(page, "host-start"));
    EXPECT_FALSE(enabled(page, "host-restart"));
    // The failure shows in orange.
    EXPECT_TRUE(installer->failed());
    const QLabel* status = page.findChild<QLabel*>("cli-install-status");
    EXPECT_NE(status->palette().color(QPalette::WindowText), page.palette().color(QPalette::WindowText));
    vltest::saveSnapshot(page, "cli-page-failed");

    vltest::writeScript(path("sys/vl"), "echo 1.5.0\n");
    installer->installation().discoveryShells = QStringList{};
    installer->check();
    ASSERT_TRUE(vltest::waitFor([&] { return !installer->busy(); }));
    EXPECT_TRUE(enabled(page, "host-start"));
    vltest::saveSnapshot(page, "cli-page-tool");
}

TEST_F(CLISettingsViewTest, PairingShowsTheSheetOnlyOnSuccess) {
    auto installer = manager();
    FakeModel model;
    CLISettingsView page(*installer, model);
    QStringList sheets;
    page.setSheetPresenter([&](QWidget*, const QString& code) { sheets.append(code); });
    model.pairingFails = true;
    page.createPairing();
    EXPECT_TRUE(sheets.isEmpty());
    EXPECT_EQ(page.message(), "配对配置未完成，请检查连接存储与 CLI 配置文件权限。");
    model.pairingFails = false;
    page.createPairing();
    EXPECT_EQ(sheets, QStringList{"vl1_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
    EXPECT_EQ(page.message(), "新配对已写入 CLI 配置。");

    if (!qEnvironmentVariable("VL_PNG_DIR").isEmpty()) {
        vl::CLIPairingSheet sheet(
            sheets.first(), "本机配对已配置",
            "在手机 App 扫码添加连接，再从设置启动本机 Host。\n已运行的 Host 需要重启才能使用新配对。");
        sheet.show();
        vltest::saveSnapshot(sheet, "pairing-sheet");
        vl::MacBrowserConnection connection(installer->installation(), path("bundle"));
        vl::BrowserSettingsView browser(connection);
        browser.resize(640, 400);
        browser.show();
        vltest::waitFor([&] { return browser.checked() && !browser.busy(); });
        vltest::saveSnapshot(browser, "browser-page");
    }
}

} // namespace
