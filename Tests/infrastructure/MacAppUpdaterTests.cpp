#include "Support/Snapshot.h"
#include "infrastructure/MacAppUpdater.h"

#include "Support/HttpTestServer.h"
#include "Support/UrlRecorder.h"
#include "infrastructure/AppUpdateSettingsView.h"
#include "infrastructure/CheckAppUpdateButton.h"
#include "platform/Theme.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::AppUpdateSettingsView;
using vl::MacAppUpdater;

namespace {

QByteArray appcast(const QByteArray& shortVersion, const QByteArray& build) {
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item><link>https://example.org/r</link><sparkle:version>)" +
           build + "</sparkle:version><sparkle:shortVersionString>" + shortVersion +
           "</sparkle:shortVersionString></item></channel></rss>";
}

class MacAppUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.listen());
        m_defaults = std::make_unique<vl::UserDefaults>(m_dir.path() + "/defaults.ini");
    }

    std::unique_ptr<MacAppUpdater> make(std::optional<QString> feed,
                                        std::optional<QString> shortVersion = "1.4.0",
                                        std::optional<QString> build = "37") {
        return std::make_unique<MacAppUpdater>(
            MacAppUpdater::Configuration{shortVersion, build, feed, m_defaults.get(), false});
    }

    // Runs the user's check and waits until the status line leaves "checking".
    void checkAndWait(MacAppUpdater& updater) {
        updater.check();
        EXPECT_EQ(updater.status(), QStringLiteral("正在检查更新…"));
        EXPECT_FALSE(updater.failed());
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return updater.status() != QStringLiteral("正在检查更新…"); }, 30000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return updater.canCheck(); }, 30000));
    }

    QTemporaryDir m_dir;
    vltest::HttpTestServer m_server;
    std::unique_ptr<vl::UserDefaults> m_defaults;
};

TEST(MacAppUpdaterVersion, FromTheBuildsVersionAndNumber) {
    QTemporaryDir dir;
    vl::UserDefaults defaults(dir.path() + "/d.ini");
    const struct {
        std::optional<QString> shortVersion;
        std::optional<QString> build;
        QString text;
    } cases[] = {
        {"1.4.0", "37", "1.4.0 (37)"},
        {std::nullopt, std::nullopt, QStringLiteral("开发版 (—)")},
        {"1.4.0", std::nullopt, QStringLiteral("1.4.0 (—)")},
    };
    for (const auto& c : cases) {
        MacAppUpdater updater({c.shortVersion, c.build, std::nullopt, &defaults, false});
        EXPECT_EQ(updater.version(), c.text);
        EXPECT_EQ(updater.status(), QStringLiteral("尚未检查更新"));
    }
}

TEST_F(MacAppUpdaterTest, ABuildWithoutFeedCannotUpdate) {
    auto updater = make(QString());
    AppUpdateSettingsView view(*updater);
    vl::CheckAppUpdateButton menuItem(*updater);
    view.resize(560, 420);
    view.show();
    updater->start();
    EXPECT_EQ(updater->status(), QStringLiteral("请安装正式版以使用应用内更新"));
    EXPECT_EQ(updater->controller(), nullptr);
    EXPECT_FALSE(updater->canCheck());
    EXPECT_FALSE(view.findChild<QPushButton*>("check-app-update")->isEnabled());
    EXPECT_FALSE(menuItem.isEnabled());
    EXPECT_EQ(menuItem.text(), QStringLiteral("检查更新…"));

    // Both toggles stay off when clicked; check() does nothing.
    for (QCheckBox* toggle : view.findChildren<QCheckBox*>()) {
        toggle->click();
        EXPECT_FALSE(toggle->isChecked()) << toggle->text().toStdString();
    }
    updater->check();
    EXPECT_EQ(updater->status(), QStringLiteral("请安装正式版以使用应用内更新"));
    vltest::saveSnapshot(view, "update-settings-no-feed");
}

TEST_F(MacAppUpdaterTest, ChecksReportFoundNoneAndFailures) {
    m_server.setResponse("/new.xml", {200, appcast("1.5.0", "41")});
    m_server.setResponse("/same.xml", {200, appcast("1.4.0", "37")});
    m_server.setResponse("/broken.xml", {200, "<html>"});

    auto updater = make(m_server.url("/new.xml").toString());
    AppUpdateSettingsView view(*updater);
    view.resize(560, 460);
    view.show();
    auto* status = view.findChild<QLabel*>("app-update-status");
    auto* checkButton = view.findChild<QPushButton*>("check-app-update");

    updater->check(); // not started: nothing happens
    EXPECT_EQ(updater->status(), QStringLiteral("尚未检查更新"));
    updater->start();
    vl::Updater* controller = updater->controller();
    updater->start(); // once started, later calls change nothing
    EXPECT_EQ(updater->controller(), controller);
    EXPECT_TRUE(updater->canCheck());
    EXPECT_TRUE(checkButton->isEnabled());

    checkButton->click();
    EXPECT_FALSE(checkButton->isEnabled()); // a check is running
    EXPECT_TRUE(QTest::qWaitFor([&] { return updater->canCheck(); }, 30000));
    EXPECT_EQ(updater->status(), QStringLiteral("发现新版本 1.5.0"));
    EXPECT_EQ(status->text(), QStringLiteral("发现新版本 1.5.0"));
    ASSERT_TRUE(updater->lastChecked());
    const QStringList captions = [&] {
        QStringList texts;
        for (QLabel* label : view.findChildren<QLabel*>()) {
            if (label->isVisible()) {
                texts << label->text();
            }
        }
        return texts;
    }();
    EXPECT_TRUE(std::any_of(captions.begin(), captions.end(),
                            [](const QString& t) { return t.startsWith(QStringLiteral("上次检查：")); }));
    // The page says what a found update does here: nothing is installed, its page opens.
    EXPECT_TRUE(std::any_of(captions.begin(), captions.end(), [](const QString& t) {
        return t.startsWith(QStringLiteral("发现新版本时会在浏览器中打开它的发布页"));
    }));
    EXPECT_FALSE(std::any_of(captions.begin(), captions.end(),
                             [](const QString& t) { return t.contains(QStringLiteral("重启")); }));
    vltest::saveSnapshot(view, "update-settings-found");
}

TEST(AppUpdateSettingsView, TheLastCheckShowsNoSeconds) {
    const QDateTime moment(QDate(2026, 3, 4), QTime(17, 5, 42));
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Chinese, QLocale::China),
                                  QLocale(QLocale::English, QLocale::UnitedStates)}) {
        const QString text = vl::AppUpdateSettingsView::shortDateTime(moment, locale);
        EXPECT_FALSE(text.contains(QStringLiteral("42"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("05"))) << text.toStdString();
    }
}

TEST_F(MacAppUpdaterTest, TheRunningVersionIsLatestAndAFailureShowsInOrange) {
    m_server.setResponse("/same.xml", {200, appcast("1.4.0", "37")});
    auto same = make(m_server.url("/same.xml").toString());
    same->start();
    checkAndWait(*same);
    // The framework-style "no update" abort that follows leaves the line as it is.
    EXPECT_EQ(same->status(), QStringLiteral("当前已是最新版本"));
    EXPECT_FALSE(same->failed());

    m_server.setResponse("/broken.xml", {200, "<html>"});
    auto broken = make(m_server.url("/broken.xml").toString());
    AppUpdateSettingsView view(*broken);
    view.resize(560, 460);
    view.show();
    broken->start();
    checkAndWait(*broken);
    EXPECT_TRUE(broken->status().startsWith(QStringLiteral("更新未完成：")))
        << broken->status().toStdString();
    EXPECT_TRUE(broken->failed());
    auto* status = view.findChild<QLabel*>("app-update-status");
    EXPECT_EQ(status->palette().color(QPalette::WindowText),
              vl::Theme::color(vl::Theme::Tone::orange, QApplication::palette()));
    vltest::saveSnapshot(view, "update-settings-failed");

    broken->check(); // a new check clears the failure at once
    EXPECT_FALSE(broken->failed());
    EXPECT_EQ(status->text(), QStringLiteral("正在检查更新…"));
    EXPECT_EQ(status->palette().color(QPalette::WindowText),
              vl::Theme::color(vl::Theme::Tone::secondary, QApplication::palette()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return broken->canCheck(); }, 30000));
}

TEST_F(MacAppUpdaterTest, AStartFailureIsShownAndStays) {
    auto updater = make("ftp://example.org/appcast.xml");
    updater->start();
    EXPECT_TRUE(updater->failed());
    EXPECT_TRUE(updater->status().startsWith(QStringLiteral("更新服务启动失败：")))
        << updater->status().toStdString();
    EXPECT_NE(updater->controller(), nullptr);
    EXPECT_FALSE(updater->canCheck());
}

TEST_F(MacAppUpdaterTest, TogglesKeepAutomaticInstallationBehindAutomaticChecks) {
    m_server.setResponse("/same.xml", {200, appcast("1.4.0", "37")});
    auto updater = make(m_server.url("/same.xml").toString());
    AppUpdateSettingsView view(*updater);
    view.show();
    updater->start();
    QCheckBox* checks = nullptr;
    QCheckBox* install = nullptr;
    for (QCheckBox* box : view.findChildren<QCheckBox*>()) {
        (box->text() == QStringLiteral("自动检查更新") ? checks : install) = box;
    }
    ASSERT_TRUE(checks && install);
    EXPECT_EQ(install->text(), QStringLiteral("自动下载并在退出时安装"));
    EXPECT_FALSE(install->isEnabled());

    checks->click();
    EXPECT_TRUE(updater->automaticChecks());
    EXPECT_TRUE(install->isEnabled());
    install->click();
    EXPECT_TRUE(updater->automaticInstallation());
    EXPECT_TRUE(checks->isChecked());
    EXPECT_TRUE(m_defaults->boolValue(vl::Updater::automaticDownloadsKey));

    checks->click(); // off: both off, the second greyed
    EXPECT_FALSE(updater->automaticChecks());
    EXPECT_FALSE(updater->automaticInstallation());
    EXPECT_FALSE(install->isChecked());
    EXPECT_FALSE(install->isEnabled());
    EXPECT_FALSE(m_defaults->boolValue(vl::Updater::automaticChecksKey, true));

    updater->setAutomaticInstallation(true); // on: turns automatic checks on first
    EXPECT_TRUE(checks->isChecked());
    EXPECT_TRUE(install->isChecked());
}

TEST_F(MacAppUpdaterTest, TheDownloadLinkOpensTheDownloadPage) {
    auto updater = make(QString());
    AppUpdateSettingsView view(*updater);
    vltest::UrlRecorder opener;
    view.findChild<QPushButton*>("open-download-page")->click();
    ASSERT_EQ(opener.opened().size(), 1);
    EXPECT_EQ(opener.opened().first(), MacAppUpdater::downloadURL);
    EXPECT_EQ(MacAppUpdater::downloadURL.fragment(), "downloads");
    EXPECT_EQ(MacAppUpdater::downloadURL.scheme(), "https");
}

} // namespace
