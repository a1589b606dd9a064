// The application's desktop identity: what `cmake --install` puts in the XDG data folders, and the
// name the running program gives itself.
#include "Support/Bytes.h"
#include "Support/QtPrinters.h"
#include "cli/MacCLIInstaller.h"
#include "platform/DesktopIdentity.h"
#include "platform/LoginItem.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using vl::DesktopIdentity;

TEST(DesktopIdentity, InstallPutsAValidEntryAndTheIconInTheDataFolders) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString prefix = root.path() + "/opt/Vantra Loom"; // a space: Exec must quote it
    const QString cmake = QStandardPaths::findExecutable("cmake");
    ASSERT_FALSE(cmake.isEmpty());
    QProcess install;
    install.start(cmake, {"--install", VL_BINARY_DIR, "--prefix", prefix, "--component", "desktop-identity"});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().constData();

    const QString entry = prefix + "/share/applications/dev.vantraloom.controlcenter.desktop";
    const QByteArray text = vltest::fileBytes(entry);
    EXPECT_TRUE(text.contains("\nExec=\"" + prefix.toUtf8() + "/bin/VantraLoomControlCenter\"\n"))
        << text.constData();
    EXPECT_TRUE(text.contains("\nTryExec=" + prefix.toUtf8() + "/bin/VantraLoomControlCenter\n"));
    EXPECT_TRUE(text.contains("\nIcon=dev.vantraloom.controlcenter\n"));
    // The window list matches windows to the entry by their class, the application's name.
    EXPECT_TRUE(text.contains("\nStartupWMClass=VantraLoom\n"));
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate (desktop-file-utils) is missing";
    QProcess validate;
    validate.start(validator, {entry});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0)
        << validate.readAllStandardOutput().constData() << validate.readAllStandardError().constData();

    // The icon is found in the hicolor theme under the installed data folder, and it draws.
    const QString icons = prefix + "/share/icons";
    ASSERT_TRUE(QFile::exists(icons + "/hicolor/scalable/apps/dev.vantraloom.controlcenter.svg"));
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    // The theme's index comes from the system's hicolor folder, as on a desktop.
    QIcon::setThemeSearchPaths({icons, "/usr/share/icons"});
    QIcon::setThemeName("hicolor");
    EXPECT_TRUE(DesktopIdentity::iconInstalled());
    EXPECT_EQ(DesktopIdentity::iconPath(), DesktopIdentity::name);
    EXPECT_EQ(DesktopIdentity::notificationIcon(), DesktopIdentity::name);
    const QImage drawn = DesktopIdentity::icon().pixmap(64, 64).toImage();
    EXPECT_FALSE(drawn.isNull());
    EXPECT_GT(qAlpha(drawn.pixel(32, 32)), 0);
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(theme);
}

TEST(DesktopIdentity, UninstalledTheResourcesIconStandsIn) {
    if (DesktopIdentity::iconInstalled())
        GTEST_SKIP() << "the icon is installed on this machine";
    EXPECT_TRUE(QFile::exists(DesktopIdentity::iconFile()));
    EXPECT_EQ(DesktopIdentity::iconPath(), DesktopIdentity::iconFile());
    EXPECT_FALSE(DesktopIdentity::icon().pixmap(32, 32).isNull());
    // The login entry carries it too.
    EXPECT_TRUE(vl::LoginItem::entryText("/usr/bin/true")
                    .contains("\nIcon=" + DesktopIdentity::iconFile().toUtf8() + "\n"));
}

TEST(DesktopIdentity, TheProgramNamesItselfAndTheCompanionManagerStartsUnderIt) {
    const QString before = QGuiApplication::desktopFileName();
    DesktopIdentity::apply();
    EXPECT_EQ(QGuiApplication::desktopFileName(), "dev.vantraloom.controlcenter");
    EXPECT_FALSE(QApplication::windowIcon().isNull());

    // The manager checks the identity the program gave itself and that it runs from its bundle
    // (the build tree's resources here): it starts.
    const vl::MacCLIInstaller::Launch launch = vl::MacCLIInstaller::currentLaunch();
    EXPECT_EQ(launch.identifier, "dev.vantraloom.controlcenter");
    EXPECT_TRUE(launch.inBundle);
    QTemporaryDir home;
    vl::MacCLIInstaller manager(home.path(), QMap<QString, QString>{}, home.path() + "/Resources", launch);
    manager.start();
    EXPECT_EQ(manager.status(), "App 内置运行环境不可用，请重新安装正式 App。"); // no runtime in this bundle
    QGuiApplication::setDesktopFileName(before);
}
