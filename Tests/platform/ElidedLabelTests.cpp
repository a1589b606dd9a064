#include "platform/ElidedLabel.h"

#include "Support/WholeText.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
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

// Given lines, the label wraps into them and asks for the height they need; a text that needs more
// ends its last line in "…", and only then does hovering show the whole text.
TEST(ElidedLabel, WrapsIntoItsLinesAndEndsTheLastInAnEllipsisWithTheWholeTextOnHover) {
    ElidedLabel label(nullptr, Qt::ElideRight);
    label.setMaximumLines(2);
    label.setText("正在打开桌面…");
    // The width of the text on one line, to the pixel: one pixel less and it takes two lines.
    const int oneLine = label.sizeHint().width();
    EXPECT_NEAR(oneLine, QFontMetricsF(label.font()).horizontalAdvance(label.text()), 1.0);
    EXPECT_EQ(label.heightForWidth(oneLine), label.heightForWidth(4 * oneLine)) << "on one line";
    EXPECT_GT(label.heightForWidth(oneLine - 1), label.heightForWidth(oneLine)) << "on two lines";
    label.setMaximumWidth(oneLine / 2);
    EXPECT_EQ(label.sizeHint().width(), oneLine / 2) << "no wider than its maximum";

    const struct {
        QString text;
        int width;
        QString shown;
    } cases[] = {
        {"正在打开桌面…", 400, "正在打开桌面…"},
        // Wrapped at a word boundary.
        {"Screen capture stopped for now", label.fontMetrics().horizontalAdvance("Screen capture stopped "),
         "Screen capture stopped\nfor now"},
        // Three lines' worth in two: the second ends in "…".
        {"one two three", label.fontMetrics().horizontalAdvance("three"),
         "one\n" + label.fontMetrics().elidedText("two three", Qt::ElideRight,
                                                  label.fontMetrics().horizontalAdvance("three"))},
    };
    label.setMaximumWidth(QWIDGETSIZE_MAX);
    label.show();
    for (const auto& c : cases) {
        label.setText(c.text);
        label.resize(c.width, label.heightForWidth(c.width));
        EXPECT_EQ(label.shownText(), c.shown) << c.text.toStdString();
        EXPECT_EQ(label.text(), c.text);
        const bool elided = c.shown.endsWith(QChar(0x2026)) && !c.text.endsWith(QChar(0x2026));
        EXPECT_EQ(label.elided(), elided) << c.text.toStdString();
        EXPECT_EQ(vltest::hoverToolTip(label), elided ? c.text : QString()) << c.text.toStdString();
        // The height it asks for holds all it shows.
        EXPECT_EQ(vltest::showsWholeText(label), !elided) << c.text.toStdString();
    }
    // A word longer than a line is broken inside it.
    const QString word = "abcdefghijklmnopqrstuvwxyz";
    label.setText(word);
    const int twoThirds = label.fontMetrics().horizontalAdvance(word) * 2 / 3;
    label.resize(twoThirds, label.heightForWidth(twoThirds));
    EXPECT_EQ(label.shownText().count('\n'), 1) << label.shownText().toStdString();
    EXPECT_EQ(label.shownText().remove('\n'), word);
    EXPECT_FALSE(label.elided());
    // A tooltip of its own stays.
    label.setToolTip("own");
    EXPECT_EQ(vltest::hoverToolTip(label), "own");
}

// Given exactly the size it asks for, a label shows its whole text on one line, in the height it
// asked for, whatever the text, font family and pixel size: the width it asks for is measured as
// exactly as the width its lines are broken at, so no rounding of a font's advances breaks a line.
TEST(ElidedLabel, GivenItsSizeHintShowsItsTextOnOneLineInAnyFontAndSize) {
    const QStringList texts = {
        "正在打开桌面…",
        "连接成功：密码验证通过，Sim Host 已响应。",
        "终端连接中断",
        "Screen capture stopped for now",
        "Sim Host · 192.168.1.20 · 已连接",
    };
    QStringList families = {QApplication::font().family()};
    for (const QString& family : QStringList{"DejaVu Sans", "DejaVu Serif", "Noto Sans CJK SC"}) {
        if (QFontDatabase::hasFamily(family)) {
            families << family;
        }
    }
    families.removeDuplicates();
    QStringList broken;
    for (const QString& family : families) {
        for (int pixels = 9; pixels <= 24; ++pixels) {
            QFont font(family);
            font.setPixelSize(pixels);
            for (const int lines : {1, 2}) {
                for (const QString& text : texts) {
                    ElidedLabel label(nullptr, Qt::ElideRight);
                    label.setMaximumLines(lines);
                    label.setFont(font);
                    label.setText(text);
                    const QSize hint = label.sizeHint();
                    label.resize(hint);
                    const int oneLineHeight = label.heightForWidth(4 * hint.width());
                    if (label.shownText() != text || label.elided() || !vltest::showsWholeText(label) ||
                        (lines > 1 && hint.height() != oneLineHeight)) {
                        broken << QStringLiteral("%1 %2px, %3 line(s): \"%4\" shown as \"%5\" in %6x%7")
                                      .arg(family)
                                      .arg(pixels)
                                      .arg(lines)
                                      .arg(text, label.shownText())
                                      .arg(hint.width())
                                      .arg(hint.height());
                    }
                }
            }
        }
    }
    EXPECT_TRUE(broken.isEmpty()) << broken.size() << " broken, among them:\n"
                                  << broken.mid(0, 12).join('\n').toStdString();
}
