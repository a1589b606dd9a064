#include "platform/Paths.h"

#include "Support/ScopedEnvironment.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using vl::Paths;
using vltest::ScopedEnvironment;

TEST(Paths, FollowTheEnvironmentAtEveryCall) {
    ScopedEnvironment env;
    env.set("HOME", "/tmp/home-a");
    env.set("XDG_DATA_HOME", "/tmp/data");
    env.set("XDG_STATE_HOME", "/tmp/state/");
    env.set("XDG_CONFIG_HOME", "/tmp/config");
    EXPECT_EQ(Paths::homeDirectory(), "/tmp/home-a");
    EXPECT_EQ(Paths::vantraloomDirectory(), "/tmp/home-a/.vantraloom");
    EXPECT_EQ(Paths::applicationSupportDirectory(), "/tmp/data/VantraLoom");
    EXPECT_EQ(Paths::logsDirectory(), "/tmp/state/VantraLoom/logs");
    EXPECT_EQ(Paths::configDirectory(), "/tmp/config");

    env.set("HOME", "/tmp/home-b");
    EXPECT_EQ(Paths::vantraloomDirectory(), "/tmp/home-b/.vantraloom");
}

TEST(Paths, XdgFoldersFallBackUnderHomeWhenUnsetEmptyOrRelative) {
    ScopedEnvironment env;
    env.set("HOME", "/tmp/home");
    env.unset("XDG_DATA_HOME");
    env.set("XDG_STATE_HOME", "");
    env.set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(Paths::applicationSupportDirectory(), "/tmp/home/.local/share/VantraLoom");
    EXPECT_EQ(Paths::logsDirectory(), "/tmp/home/.local/state/VantraLoom/logs");
    EXPECT_EQ(Paths::configDirectory(), "/tmp/home/.config");
}
