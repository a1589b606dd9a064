#include "platform/QuickLook.h"

#include "Support/EncodedText.h"
#include "Support/TestImages.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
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

// A page is read in the charset it declares, by a mark or a meta tag as browsers find it, else as
// the caller reads the file; a text file always as the caller reads it.
TEST(QuickLook, PreviewsReadTheCharsetAPageDeclares) {
    QTemporaryDir dir;
    const QString latinText = QStringLiteral("Copyright © 2008, 25°C, £100 “quoted”");
    const QByteArray latin = vltest::encoded("windows-1252", latinText);
    const QByteArray page = "<p>" + latin + "</p>";
    const QString caller = QStringLiteral("as the caller reads it");
    const struct {
        const char* what;
        QByteArray bytes;
        QString shown;
    } cases[] = {
        // ISO-8859-1 is read as windows-1252, as browsers do.
        {"http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">" + page,
         latinText},
        {"http-equiv after other attributes, unquoted",
         "<html lang=en><head><meta content='text/html;charset=ISO-8859-1' http-equiv=content-type>"
         "</head><body>" +
             page,
         latinText},
        {"meta charset", "<!doctype html><meta charset=\"windows-1252\">" + page, latinText},
        {"GBK", "<meta charset=gb2312><p>" + vltest::encoded("GB18030", QStringLiteral("配置文件")) + "</p>",
         QStringLiteral("配置文件")},
        {"EUC-KR", "<meta charset=euc-kr><p>" + vltest::encoded("EUC-KR", QStringLiteral("한국어")) + "</p>",
         QStringLiteral("한국어")},
        {"mark before the tag",
         "\xEF\xBB\xBF<meta charset=iso-8859-1><p>" + QStringLiteral("配置").toUtf8() + "</p>",
         QStringLiteral("配置")},
        // No declaration that counts: the caller's reading.
        {"no declaration", page, caller},
        {"content without http-equiv", "<meta content=\"text/html; charset=iso-8859-1\">" + page, caller},
        {"in a comment", "<!-- <meta charset=iso-8859-1> -->" + page, caller},
        {"unknown charset", "<meta charset=x-unknown>" + page, caller},
        {"UTF-7, which browsers refuse", "<meta charset=utf-7><p>+ZeVnLIqe-</p>", caller},
    };
    QuickLookPreview preview;
    for (const auto& c : cases) {
        preview.setPath(write(dir, "page.html", c.bytes), caller);
        ASSERT_EQ(preview.kind(), "html") << c.what;
        auto* browser = preview.findChild<QTextBrowser*>();
        ASSERT_TRUE(browser) << c.what;
        EXPECT_EQ(browser->toPlainText(), c.shown) << c.what;
    }

    // Without the caller's reading, UTF-8.
    preview.setPath(write(dir, "page.html", "<p>" + QStringLiteral("配置").toUtf8() + "</p>"));
    EXPECT_EQ(preview.findChild<QTextBrowser*>()->toPlainText(), QStringLiteral("配置"));

    // A text file is the caller's reading whatever it holds.
    preview.setPath(write(dir, "a.txt", "<meta charset=iso-8859-1>" + latin), caller);
    ASSERT_EQ(preview.kind(), "text");
    EXPECT_EQ(preview.findChild<QPlainTextEdit*>()->toPlainText(), caller);
}
