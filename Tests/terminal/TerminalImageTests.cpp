#include "terminal/TerminalImage.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using vl::TerminalImage;
using vl::TerminalImageSource;

namespace {

QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

QImage decoded(const QByteArray& bytes) {
    return QImage::fromData(bytes);
}

// An image whose halves differ: left red, right blue.
QImage halves(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QPainter(&image).fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

// A JPEG whose orientation tag says: turn 90 degrees clockwise to show (EXIF orientation 6).
QByteArray rotatedJpeg(const QImage& stored) {
    QByteArray jpeg = encoded(stored, "jpeg", 95);
    const QByteArray exif = QByteArray::fromHex("FFE10022"                 // APP1, 34 bytes
                                                "457869660000"             // "Exif\0\0"
                                                "4D4D002A00000008"         // big-endian TIFF header, IFD at 8
                                                "0001"                     // one entry
                                                "011200030000000100060000" // orientation = 6
                                                "00000000");               // no next IFD
    jpeg.insert(2, exif);
    return jpeg;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

QString failureOf(const TerminalImageSource& source) {
    try {
        TerminalImage::encode(source);
    } catch (const TerminalImage::Failure& failure) {
        EXPECT_EQ(failure.errorDescription(), failure.description());
        return failure.errorDescription();
    }
    return QStringLiteral("(no failure)");
}

TerminalImageSource fileSource(const QString& path) {
    return TerminalImageSource::file(QUrl::fromLocalFile(path));
}
TerminalImageSource documentSource(const QString& path) {
    return TerminalImageSource::document(QUrl::fromLocalFile(path));
}

int modeOf(const QString& path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 07777);
}

} // namespace

TEST(TerminalImage, ImageFileSizeIsCheckedBeforeReading) {
    QTemporaryDir dir;
    // A real PNG padded to exactly the limit decodes (a decoder stops at its end marker).
    QByteArray atLimit = encoded(halves(64, 32), "png");
    atLimit.resize(TerminalImage::maximumImageFileBytes, '\0');
    const QString exact = writeFile(dir, QStringLiteral("exact.png"), atLimit);
    const TerminalImage image = TerminalImage::encode(fileSource(exact));
    EXPECT_EQ(image.mime(), "image/png");
    EXPECT_EQ(decoded(image.data()).size(), QSize(64, 32));

    const QString over = dir.filePath(QStringLiteral("over.png"));
    QFile file(over);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(TerminalImage::maximumImageFileBytes + 1));
    file.close();
    EXPECT_EQ(failureOf(fileSource(over)), "原始图片不能超过 40 MB。");
    EXPECT_EQ(failureOf(fileSource(dir.filePath(QStringLiteral("missing.png")))), "原始图片不能超过 40 MB。")
        << "a size that cannot be read counts as too large";
    // Only a regular file has a size: a folder (even one named like an image) or a named pipe is
    // refused with the same text, and nothing is read from it (a pipe could hang the reader).
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.png")));
    EXPECT_EQ(failureOf(fileSource(dir.filePath(QStringLiteral("folder.png")))), "原始图片不能超过 40 MB。");
    const QString pipe = dir.filePath(QStringLiteral("pipe.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    EXPECT_EQ(failureOf(fileSource(pipe)), "原始图片不能超过 40 MB。");
}

TEST(TerminalImage, UndecodableInputGivesTheReadText) {
    QTemporaryDir dir;
    const QString unreadable = QStringLiteral("无法读取图片，请选择 PNG、JPEG、HEIC 或其他系统支持的图片。");
    // Only the decoding limit applies to a clipboard buffer.
    EXPECT_EQ(
        failureOf(TerminalImageSource::clipboard(QByteArray(TerminalImage::maximumImageFileBytes + 1, 'x'))),
        unreadable);
    EXPECT_EQ(failureOf(TerminalImageSource::clipboard({})), unreadable);
    EXPECT_EQ(failureOf(fileSource(writeFile(dir, QStringLiteral("empty.png"), {}))), unreadable);
    EXPECT_EQ(failureOf(fileSource(writeFile(dir, QStringLiteral("text.png"), "just some text\n"))),
              unreadable);
}

TEST(TerminalImage, KeepsSmallImagesAndScalesLargeOnesTo2048) {
    const TerminalImage screenshot =
        TerminalImage::encode(TerminalImageSource::clipboard(encoded(halves(1000, 800), "png")));
    EXPECT_EQ(screenshot.mime(), "image/png");
    EXPECT_FALSE(screenshot.fileName.has_value());
    const QImage same = decoded(screenshot.data());
    EXPECT_EQ(same.size(), QSize(1000, 800));
    EXPECT_EQ(QColor(same.pixel(10, 10)), QColor(Qt::red));

    QTemporaryDir dir;
    const QString photo =
        writeFile(dir, QStringLiteral("photo.jpg"), encoded(halves(6000, 4000), "jpeg", 90));
    const TerminalImage scaled = TerminalImage::encode(fileSource(photo));
    EXPECT_EQ(scaled.mime(), "image/png");
    EXPECT_EQ(decoded(scaled.data()).size(), QSize(2048, 1365));

    // Never enlarged.
    const TerminalImage tiny =
        TerminalImage::encode(TerminalImageSource::clipboard(encoded(halves(3, 2), "png")));
    EXPECT_EQ(decoded(tiny.data()).size(), QSize(3, 2));
}

TEST(TerminalImage, AppliesTheStoredOrientation) {
    // Stored landscape (left red, right blue); shown turned clockwise: portrait, red on top.
    const TerminalImage upright =
        TerminalImage::encode(TerminalImageSource::clipboard(rotatedJpeg(halves(40, 20))));
    const QImage image = decoded(upright.data());
    ASSERT_EQ(image.size(), QSize(20, 40));
    EXPECT_GT(QColor(image.pixel(10, 3)).red(), 200);
    EXPECT_GT(QColor(image.pixel(10, 36)).blue(), 200);

    // Scaling and turning together keep the proportions.
    const TerminalImage large =
        TerminalImage::encode(TerminalImageSource::clipboard(rotatedJpeg(halves(3000, 1000))));
    EXPECT_EQ(decoded(large.data()).size(), QSize(683, 2048));
}

TEST(TerminalImage, FallsBackToJpegWhenThePngIsTooLargeWithTransparencyWhite) {
    // Fine noise: too much for PNG at 2048 pixels, easy for JPEG. The top-left corner is clear.
    QImage noisy(2048, 2048, QImage::Format_ARGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < noisy.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(noisy.scanLine(y));
        for (int x = 0; x < noisy.width(); ++x) {
            const int n = int(random.bounded(24));
            line[x] = qRgba(100 + n, (x / 8) % 200 + n, (y / 8) % 200, 255);
        }
    }
    {
        QPainter painter(&noisy);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(0, 0, 256, 256, Qt::transparent);
    }
    ASSERT_GT(encoded(noisy, "png").size(), TerminalImage::maximumEncodedBytes);
    const TerminalImage image = TerminalImage::encode(TerminalImageSource::clipboard(encoded(noisy, "png")));
    EXPECT_EQ(image.mime(), "image/jpeg");
    EXPECT_LE(image.data().size(), TerminalImage::maximumEncodedBytes);
    const QImage jpeg = decoded(image.data());
    EXPECT_EQ(jpeg.size(), QSize(2048, 2048));
    const QColor corner(jpeg.pixel(100, 100));
    EXPECT_GT(corner.red(), 245);
    EXPECT_GT(corner.green(), 245);
    EXPECT_GT(corner.blue(), 245);
}

TEST(TerminalImage, DocumentsTravelAsTheyAreWithinTheirLimit) {
    QTemporaryDir dir;
    const QString rejected = QStringLiteral("请选择非空的普通文件，大小不能超过 4 MB。");
    EXPECT_EQ(failureOf(documentSource(writeFile(dir, QStringLiteral("empty.txt"), {}))), rejected);
    EXPECT_EQ(failureOf(documentSource(writeFile(dir, QStringLiteral("big.bin"),
                                                 QByteArray(TerminalImage::maximumDocumentBytes + 1, 'a')))),
              rejected);
    EXPECT_EQ(failureOf(documentSource(dir.path())), rejected);
    EXPECT_EQ(failureOf(documentSource(dir.filePath(QStringLiteral("missing.pdf")))), rejected);

    QByteArray bytes(TerminalImage::maximumDocumentBytes, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 7);
    }
    const TerminalImage document =
        TerminalImage::encode(documentSource(writeFile(dir, QStringLiteral("data file.bin"), bytes)));
    EXPECT_EQ(document.data(), bytes);
    EXPECT_EQ(document.mime(), "application/octet-stream");
    EXPECT_EQ(document.fileName, std::optional<QString>(QStringLiteral("data file.bin")));

    // A non-ASCII name comes through whole (a file name cannot exceed 255 bytes here, so the
    // 255-character cut never shortens a real file's name).
    const QString name = QStringLiteral("文档 e\u0301 notes.txt");
    EXPECT_EQ(TerminalImage::encode(documentSource(writeFile(dir, name, "x"))).fileName,
              std::optional<QString>(name));
}

TEST(TerminalImage, StagesEachImageInItsOwnPrivateFolder) {
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Library/Application Support/VantraLoom/Attachments"));
    const TerminalImage png(QByteArray("png bytes"), TerminalImage::pngMime);
    const TerminalImage jpeg(QByteArray("jpeg bytes"), TerminalImage::jpegMime);
    const QString first = png.saveLocal(root);
    const QString second = jpeg.saveLocal(root);
    EXPECT_EQ(QFileInfo(first).fileName(), "image.png");
    EXPECT_EQ(QFileInfo(second).fileName(), "image.jpg");
    EXPECT_NE(QFileInfo(first).path(), QFileInfo(second).path());
    for (const QString& path : {first, second}) {
        const QFileInfo folder(QFileInfo(path).path());
        EXPECT_EQ(folder.dir().path(), root);
        EXPECT_FALSE(QUuid::fromString(folder.fileName()).isNull());
        EXPECT_EQ(folder.fileName(), folder.fileName().toUpper());
        EXPECT_EQ(modeOf(folder.filePath()), 0700);
        EXPECT_EQ(modeOf(path), 0600);
        EXPECT_EQ(
            QDir(folder.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
            1);
    }
    QFile written(first);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "png bytes");
    EXPECT_EQ(modeOf(root), 0700) << "missing parents are made private too";

    // A root that cannot hold folders fails with the file system's error.
    const QString blocked = writeFile(dir, QStringLiteral("plain-file"), "x");
    EXPECT_THROW(png.saveLocal(blocked), std::filesystem::filesystem_error);
}

TEST(TerminalImage, StagesADocumentUnderItsOwnSafeName) {
    QTemporaryDir dir;
    struct Case {
        QString name;
        QString staged;
    };
    const QString longStem = QString(300, QChar(0x6587)); // 900 UTF-8 bytes
    const Case cases[] = {
        {QStringLiteral("notes.txt"), QStringLiteral("notes.txt")},
        {QStringLiteral("报告 final.pdf"), QStringLiteral("报告 final.pdf")},
        {QStringLiteral("report (v2) [draft]!.pdf"), QStringLiteral("report _v2_ _draft__.pdf")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral(".._.._etc_passwd")},
        {QStringLiteral("back\\slash;rm -rf $HOME.sh"), QStringLiteral("back_slash_rm -rf _HOME.sh")},
        {QStringLiteral("tab\there\nnew\u202Egnp.exe"), QStringLiteral("tabherenewgnp.exe")},
        {QStringLiteral(".."), QStringLiteral("attachment")},
        {QStringLiteral("\u0007"), QStringLiteral("attachment")},
        {QString(), QStringLiteral("attachment")},
    };
    for (const Case& c : cases) {
        const TerminalImage document(QByteArray("contents"), TerminalImage::documentMime, c.name);
        EXPECT_EQ(document.stagedFileName(), c.staged) << c.name.toStdString();
        const QString path = document.saveLocal(dir.path());
        EXPECT_EQ(QFileInfo(path).fileName(), c.staged);
        EXPECT_EQ(QFileInfo(QFileInfo(path).path()).path(), dir.path()) << "it stays in its own folder";
        EXPECT_EQ(modeOf(path), 0600);
    }

    // A name too long for the file system is cut to 255 bytes at a character, keeping the extension.
    const TerminalImage longDocument(QByteArray("contents"), TerminalImage::documentMime, longStem + ".pdf");
    const QString staged = longDocument.stagedFileName();
    EXPECT_LE(staged.toUtf8().size(), 255);
    EXPECT_EQ(staged, QString(83, QChar(0x6587)) + ".pdf");
    EXPECT_EQ(QFileInfo(longDocument.saveLocal(dir.path())).fileName(), staged);

    // Images keep their fixed names whatever file they came from.
    const TerminalImage image(QByteArray("png"), TerminalImage::pngMime, QStringLiteral("holiday.png"));
    EXPECT_EQ(image.stagedFileName(), "image.png");
}

TEST(TerminalImageSource, TellsImageFilesFromDocuments) {
    QTemporaryDir dir;
    const QString png = writeFile(dir, QStringLiteral("shot.png"), encoded(halves(4, 4), "png"));
    const QString pngWithoutExtension = writeFile(dir, QStringLiteral("shot"), encoded(halves(4, 4), "png"));
    const QString text = writeFile(dir, QStringLiteral("notes.txt"), "hello");
    const QString pdf = writeFile(dir, QStringLiteral("paper.pdf"), "%PDF-1.4\n");
    EXPECT_TRUE(TerminalImageSource::isImageFile(QUrl::fromLocalFile(png)));
    EXPECT_TRUE(TerminalImageSource::isImageFile(QUrl::fromLocalFile(pngWithoutExtension)));
    EXPECT_FALSE(TerminalImageSource::isImageFile(QUrl::fromLocalFile(text)));
    EXPECT_FALSE(TerminalImageSource::isImageFile(QUrl::fromLocalFile(pdf)));
    EXPECT_TRUE(
        TerminalImageSource::isImageFile(QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.jpg")))))
        << "without a readable file the extension decides";
    EXPECT_FALSE(TerminalImageSource::isImageFile(QUrl(QStringLiteral("https://example.com/a.png"))));
    EXPECT_EQ(TerminalImageSource::forFile(QUrl::fromLocalFile(png)),
              TerminalImageSource::file(QUrl::fromLocalFile(png)));
    EXPECT_EQ(TerminalImageSource::forFile(QUrl::fromLocalFile(pdf)),
              TerminalImageSource::document(QUrl::fromLocalFile(pdf)));
    EXPECT_NE(TerminalImageSource::clipboard("a"), TerminalImageSource::clipboard("b"));
}
