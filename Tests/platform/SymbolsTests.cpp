#include "platform/Symbols.h"

#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>

using vl::Symbols;

TEST(Symbols, EveryNameHasAShippedIconThatDrawsInTheGivenColour) {
    ASSERT_FALSE(Symbols::names().isEmpty());
    for (const QString& name : Symbols::names()) {
        EXPECT_TRUE(QFileInfo::exists(Symbols::filePath(name))) << name.toStdString();
        const QIcon icon = Symbols::icon(name, QColor(200, 30, 40));
        ASSERT_FALSE(icon.isNull()) << name.toStdString();
        const QImage image = icon.pixmap(QSize(48, 48)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(48, 48));
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 255) {
                    ++inked;
                    EXPECT_EQ(pixel.rgb(), QColor(200, 30, 40).rgb()) << name.toStdString();
                }
            }
        }
        EXPECT_GT(inked, 20) << name.toStdString();
    }
}

TEST(Symbols, UnknownNamesGiveNoIcon) {
    EXPECT_FALSE(Symbols::contains("no.such.symbol"));
    EXPECT_TRUE(Symbols::icon("no.such.symbol").isNull());
    EXPECT_TRUE(Symbols::filePath("no.such.symbol").isEmpty());
}
