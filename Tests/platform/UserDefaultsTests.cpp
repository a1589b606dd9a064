#include "platform/UserDefaults.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using vl::UserDefaults;

TEST(UserDefaults, ValuesSurviveInTheIniFileWithDottedKeys) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/VantraLoom/VantraLoom.ini";
    {
        UserDefaults defaults(file);
        QSignalSpy changed(&defaults, &UserDefaults::changed);
        defaults.setValue("session.windowMode", "navigator");
        defaults.setValue("lan.startWithApp", true);
        defaults.setValue("desktopFrameRate", 20);
        EXPECT_EQ(changed.count(), 3);
        EXPECT_EQ(changed.at(0).at(0).toString(), "session.windowMode");
    }
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.stringValue("session.windowMode"), "navigator");
    EXPECT_TRUE(reopened.boolValue("lan.startWithApp"));
    EXPECT_EQ(reopened.integerValue("desktopFrameRate"), 20);
    EXPECT_FALSE(reopened.contains("activeMacConnection"));
    EXPECT_EQ(reopened.stringValue("activeMacConnection", "local"), "local");

    reopened.setValue("lan.startWithApp", "maybe");
    EXPECT_TRUE(reopened.boolValue("lan.startWithApp", true)); // unreadable: the fallback
    reopened.remove("lan.startWithApp");
    EXPECT_FALSE(reopened.contains("lan.startWithApp"));
}

TEST(UserDefaults, StandardDefaultsLiveUnderTheConfigFolder) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/vl-config-test");
    EXPECT_EQ(UserDefaults::defaultFilePath(), "/tmp/vl-config-test/VantraLoom/VantraLoom.ini");
    qputenv("XDG_CONFIG_HOME", saved);
}
