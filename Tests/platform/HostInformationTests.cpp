#include "platform/HostInformation.h"

#include <QSysInfo>
#include <gtest/gtest.h>

TEST(HostInformation, GivesANameWithoutSurroundingSpace) {
    const QString name = vl::HostInformation::localizedName();
    EXPECT_EQ(name, name.trimmed());
    // Without hostnamed (as in the sealed test environment) the machine's host name stands in.
    if (!QSysInfo::machineHostName().trimmed().isEmpty()) {
        EXPECT_FALSE(name.isEmpty());
    }
}
