#include "Support/Bytes.h"
#include "platform/LoginItem.h"

#include "platform/DesktopIdentity.h"

#include "platform/PlatformFailure.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using vl::LoginItem;

TEST(LoginItem, EnableWritesAValidEntryDisableRemovesIt) {
    QTemporaryDir dir;
    const QString entry = dir.path() + "/config/autostart/vantraloom-controlcenter.desktop";
    const QString executable = "/opt/Vantra Loom/bin/VantraLoomControlCenter";
    const LoginItem item(entry, executable);
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);

    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    const QByteArray text = vltest::fileBytes(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Vantra Loom/bin/VantraLoomControlCenter\"\n"))
        << text.constData();
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nIcon=" + vl::DesktopIdentity::iconPath().toUtf8() + "\n"))
        << text.constData();

    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate (desktop-file-utils) is missing";
    QProcess validate;
    validate.start(validator, {entry});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0)
        << validate.readAllStandardOutput().constData() << validate.readAllStandardError().constData();

    item.unregisterItem();
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.unregisterItem(); // nothing to remove: no error
}

TEST(LoginItem, AnEntrySwitchedOffByTheDesktopCountsAsNotRegistered) {
    QTemporaryDir dir;
    const QString entry = dir.path() + "/entry.desktop";
    const LoginItem item(entry, "/usr/bin/true");
    for (const QByteArray& off : {QByteArray("Hidden=true"), QByteArray("X-GNOME-Autostart-enabled=false")}) {
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nName=VantraLoom\nExec=/usr/bin/true\n" + off + "\n");
        file.close();
        EXPECT_EQ(item.status(), LoginItem::Status::notRegistered) << off.constData();
    }
}

TEST(LoginItem, ExecQuotingFollowsTheDesktopEntryRules) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/vl", R"("/usr/bin/vl")"}, {"/a b/c", R"("/a b/c")"},   {R"(/a"b)", R"("/a\\"b")"},
        {"/a$b`c", R"("/a\\$b\\`c")"},       {R"(/a\b)", R"("/a\\\\b")"}, {"/100%/x", R"("/100%%/x")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginItem::quotedExecArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec))
            << c.path;
    }
}

TEST(LoginItem, FailuresCarryTheSystemsError) {
    QTemporaryDir dir;
    QFile blocker(dir.path() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    const LoginItem item(dir.path() + "/autostart/entry.desktop", "/usr/bin/true");
    EXPECT_THROW(item.registerItem(), vl::PlatformFailure);
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}
