#include "platform/QuickLook.h"

#include "Support/TestImages.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <gtest/gtest.h>

using vl::QuickLook;
using vl::QuickLookPreview;

namespace {

QString write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

QByteArray png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::green);
    return vl::test::encodedImage(image, "PNG");
}

} // namespace

TEST(QuickLook, ThumbnailsOfImagesSvgAndPdf) {
    QTemporaryDir dir;
    const auto image = QuickLook::thumbnail(write(dir, "a.png", png(300, 200)), QSize(150, 150));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->image.size(), QSize(150, 100));
    EXPECT_FALSE(image->vector);

    const auto svg = QuickLook::thumbnail(
        write(dir, "a.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' "
              "height='10'/></svg>"),
        QSize(100, 100));
    ASSERT_TRUE(svg);
    EXPECT_TRUE(svg->vector);

    const auto document = QuickLook::thumbnail(write(dir, "a.pdf", vl::test::pdfDocument()), QSize(200, 200));
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->vector);
    EXPECT_FALSE(document->image.isNull());

    EXPECT_FALSE(QuickLook::thumbnail(write(dir, "b.png", "nope"), QSize(100, 100)));
}

TEST(QuickLook, PreviewKinds) {
    QTemporaryDir dir;
    QuickLookPreview preview;
    const struct {
        QString name;
        QByteArray bytes;
        QString kind;
    } cases[] = {
        {"a.png", png(20, 20), "image"},
        {"a.pdf", vl::test::pdfDocument(), "pdf"},
        {"a.txt", "hello", "text"},
        {"a.html", "<p>hi <img src='file:///etc/passwd'> <img src='http://example.com/x.png'></p>", "html"},
        {"a.bin", QByteArray("\x00\x01\x02\x03", 4), "icon"},
    };
    for (const auto& c : cases) {
        preview.setPath(write(dir, c.name, c.bytes));
        EXPECT_EQ(preview.kind(), c.kind) << c.name.toStdString();
    }
    preview.close();
    EXPECT_EQ(preview.kind(), "");
    EXPECT_TRUE(preview.path().isEmpty());
}

TEST(QuickLook, HtmlPreviewLoadsNothingItNames) {
    QTemporaryDir dir;
    const QString picture = write(dir, "pic.png", png(8, 8));
    const QString page = write(dir, "page.html",
                               "<p>hi</p><img src='pic.png'><img src='" +
                                   QUrl::fromLocalFile(picture).toString().toUtf8() + "'>");
    QuickLookPreview preview;
    preview.setPath(page);
    auto* browser = preview.findChild<QTextBrowser*>();
    ASSERT_TRUE(browser);
    browser->document()->size(); // lays the page out, which asks for its images
    EXPECT_TRUE(browser->document()->resource(QTextDocument::ImageResource, QUrl("pic.png")).isNull());
    EXPECT_TRUE(
        browser->document()->resource(QTextDocument::ImageResource, QUrl::fromLocalFile(picture)).isNull());
    EXPECT_TRUE(browser->toPlainText().contains("hi"));
}
