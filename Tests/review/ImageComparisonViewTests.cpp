#include "Support/Printers.h"
#include "platform/ByteCount.h"
#include "review/CheckerboardView.h"
#include "review/ImageColumn.h"
#include "review/ImageComparisonView.h"

#include "Support/TestImages.h"

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QPdfWriter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using vl::ImageComparisonView;
using vl::ImageVersion;

namespace {

QByteArray icon() {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(0, 0, 16, 16, Qt::red);
    return vl::test::encodedImage(image, "PNG");
}

QByteArray photo() {
    QImage image(2000, 1500, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    return vl::test::encodedImage(image, "JPEG");
}

struct Shown {
    ImageComparisonView view;
    Shown() {
        view.resize(800, 500);
        view.QWidget::show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

} // namespace

TEST(ImageComparisonView, MissingVersionAndEnlargedIcon) {
    Shown shown;
    const QByteArray data = icon();
    shown.view.show({{"修改前 · 已提交", "a/icon.png", std::nullopt, std::nullopt},
                     {"修改后 · 工作区", "a/icon.png", data, std::nullopt}});
    QApplication::processEvents();
    ASSERT_EQ(shown.view.columns().size(), 2u);
    EXPECT_EQ(shown.view.columns()[0]->detail(), "没有这个版本");
    EXPECT_EQ(shown.view.columns()[0]->title(), "修改前 · 已提交");
    EXPECT_EQ(shown.view.columns()[1]->detail(), "32 × 32 · " + vl::ByteCount::file(data.size()));
    const vl::CheckerboardView* canvas = shown.view.columns()[1]->canvas();
    EXPECT_TRUE(canvas->pixelArt());
    // Enlarged to fill the canvas (inset 8 on the shorter side).
    const QRectF area = QRectF(canvas->rect()).adjusted(8, 8, -8, -8);
    EXPECT_NEAR(std::min(canvas->imageRect().width(), canvas->imageRect().height()),
                std::min(area.width(), area.height()), 1.0);

    shown.view.show({{"x", "x.png", std::nullopt, QStringLiteral("已删除")}});
    EXPECT_EQ(shown.view.columns().size(), 1u);
    EXPECT_EQ(shown.view.columns()[0]->detail(), "已删除");
}

TEST(ImageComparisonView, LargePhotoIsOnlyShrunk) {
    Shown shown;
    shown.view.show({{"photo", "photo.jpg", photo(), std::nullopt}});
    QApplication::processEvents();
    const vl::CheckerboardView* canvas = shown.view.columns()[0]->canvas();
    EXPECT_FALSE(canvas->pixelArt());
    EXPECT_LT(canvas->imageRect().width(), 2000);
    EXPECT_TRUE(shown.view.columns()[0]->detail().startsWith("2000 × 1500 · "));

    QImage small(200, 100, QImage::Format_RGB32);
    small.fill(Qt::gray);
    shown.view.show({{"small", "small.png", vl::test::encodedImage(small, "PNG"), std::nullopt}});
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(shown.view.columns()[0]->canvas()->imageRect().width(), 200);
}

TEST(ImageComparisonView, PdfThroughAThumbnailGivesTheSizeAlone) {
    Shown shown;
    const QByteArray data = vl::test::pdfDocument();
    QSignalSpy settled(&shown.view, &ImageComparisonView::thumbnailSettled);
    shown.view.show({{"pdf", "docs/report.pdf", data, std::nullopt}});
    EXPECT_TRUE(shown.view.columns()[0]->detail().startsWith("正在生成预览… · "));
    ASSERT_TRUE(settled.wait(10000));
    EXPECT_TRUE(settled.at(0).at(0).toBool());
    EXPECT_EQ(shown.view.columns()[0]->detail(), vl::ByteCount::file(data.size()));
    EXPECT_FALSE(shown.view.columns()[0]->canvas()->image().isNull());
}

TEST(ImageComparisonView, ASecondShowDiscardsAPendingThumbnail) {
    Shown shown;
    QSignalSpy settled(&shown.view, &ImageComparisonView::thumbnailSettled);
    shown.view.show({{"pdf", "report.pdf", vl::test::pdfDocument(), std::nullopt}});
    shown.view.show({{"icon", "icon.png", icon(), std::nullopt}});
    ASSERT_TRUE(settled.wait(10000));
    EXPECT_FALSE(settled.at(0).at(0).toBool());
    EXPECT_TRUE(shown.view.columns()[0]->detail().startsWith("32 × 32"));
}

TEST(ImageComparisonView, UndecodableDataSaysSo) {
    Shown shown;
    QSignalSpy settled(&shown.view, &ImageComparisonView::thumbnailSettled);
    shown.view.show({{"bad", "bad.png", QByteArray("not an image"), std::nullopt}});
    ASSERT_TRUE(settled.wait(10000));
    EXPECT_EQ(shown.view.columns()[0]->detail(), "无法显示此图片格式 · " + vl::ByteCount::file(12));
}

TEST(ImageComparisonView, TemporaryCopyStaysInItsFolderAndGoes) {
    const struct {
        QString name;
        QString copy;
    } cases[] = {
        {"a/b/logo.png", "logo.png"},   {"..", "image"}, {"", "image"},
        {"bad\nname.png", "image.png"}, {"dir/", "dir"}, {"x.p\u0001g", "image"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImageComparisonView::copyName(c.name), c.copy) << c.name.toStdString();
    }
    for (const QByteArray& data : {icon(), QByteArray("not an image")}) {
        QString folder;
        QString file;
        const auto result = ImageComparisonView::thumbnail(data, "../../escape.png", &folder, &file);
        EXPECT_EQ(result.has_value(), data != "not an image");
        EXPECT_TRUE(folder.startsWith(QDir::tempPath() + "/VantraLoom-Image-"));
        EXPECT_EQ(file, folder + "/escape.png");
        EXPECT_FALSE(QFileInfo::exists(folder));
    }
}

TEST(ImageComparisonView, CheckerboardFollowsTheAppearance) {
    vl::CheckerboardView canvas;
    canvas.resize(64, 64);
    // (12, 4) lies in a base square, (4, 4) in an alternate one.
    const QImage light = canvas.grab().toImage();
    EXPECT_EQ(light.pixel(12, 4), vl::CheckerboardView::greys(false).first.rgb());
    EXPECT_EQ(light.pixel(4, 4), vl::CheckerboardView::greys(false).second.rgb());
    QPalette dark = canvas.palette();
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    canvas.setPalette(dark);
    const QImage darkImage = canvas.grab().toImage();
    EXPECT_EQ(darkImage.pixel(12, 4), vl::CheckerboardView::greys(true).first.rgb());
    EXPECT_EQ(darkImage.pixel(4, 4), vl::CheckerboardView::greys(true).second.rgb());
}
