#include "platform/ElidedLabel.h"

#include <gtest/gtest.h>

using vl::ElidedLabel;

TEST(ElidedLabel, ANarrowLabelLeavesOutTheMiddleAndKeepsBothEnds) {
    ElidedLabel label;
    const QString path = "/home/someone/projects/a-rather-long-repository-name/src/deeply/nested/main.c · C";
    label.setText(path);
    label.resize(2000, 20);
    EXPECT_EQ(label.shownText(), path);

    label.resize(160, 20);
    const QString shown = label.shownText();
    EXPECT_NE(shown, path);
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("/h")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("· C")) << shown.toStdString();
    EXPECT_EQ(label.text(), path);
    // The layout may make it as narrow as it likes.
    EXPECT_EQ(label.minimumSizeHint().width(), 0);
}
