#include "Support/QtPrinters.h"
#include "chat/MacChatAttachmentReader.h"
#include "chat/MacChatTextView.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::MacChatAttachmentReader;
using vl::MacChatTextView;
using vl::TerminalImageSource;

namespace {

QByteArray encoded(const char* format) {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& contents) {
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(contents);
    return file.fileName();
}

void compose(MacChatTextView& view, const QString& preedit, const QString& commit = {}) {
    QInputMethodEvent event(preedit, {});
    if (!commit.isEmpty()) {
        event.setCommitString(commit);
    }
    QApplication::sendEvent(&view, &event);
}

} // namespace

TEST(MacChatTextView, ReturnKeysSendOrInsertALineFeed) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool sends;
    };
    const Case cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, true},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, true},
        {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, false},
        {"Alt+Return", Qt::Key_Return, Qt::AltModifier, false},
        {"Shift+keypad Enter", Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, false},
    };
    for (const Case& c : cases) {
        MacChatTextView view;
        int sends = 0;
        view.onSend = [&] { ++sends; };
        QTest::keyClicks(&view, "ab");
        QTest::keyClick(&view, c.key, c.modifiers);
        EXPECT_EQ(sends, c.sends ? 1 : 0) << c.name;
        EXPECT_EQ(view.text(), c.sends ? "ab" : "ab\n") << c.name;
    }

    // Without onSend, Return still inserts nothing.
    MacChatTextView quiet;
    QTest::keyClicks(&quiet, "x");
    QTest::keyClick(&quiet, Qt::Key_Return);
    EXPECT_EQ(quiet.text(), "x");
}

TEST(MacChatTextView, ReturnDuringACompositionDoesNotSendAndTheCommitEndsIt) {
    MacChatTextView view;
    int sends = 0;
    int ends = 0;
    view.onSend = [&] { ++sends; };
    view.onCompositionEnd = [&] { ++ends; };
    compose(view, "ni");
    EXPECT_TRUE(view.hasMarkedText());
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(ends, 0);
    compose(view, "", "你");
    EXPECT_FALSE(view.hasMarkedText());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(view.text(), "你");
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(sends, 1);
}

TEST(MacChatTextView, TextKeepsNoBreakSpacesAndAstralCharacters) {
    MacChatTextView view;
    const QString draft = QString::fromUtf8("a\u00a0b 😀\nline two");
    view.setText(draft);
    EXPECT_EQ(view.text(), draft);
    EXPECT_EQ(view.textCursor().position(), draft.size());
    QTest::keyClicks(&view, "!");
    EXPECT_EQ(view.text(), draft + "!");
    QTest::keyClick(&view, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(view.text(), draft + "!\n");
    EXPECT_FALSE(view.text().contains(QChar::LineSeparator));
}

TEST(MacChatAttachmentReader, SourcesOfPastedAndDroppedData) {
    QTemporaryDir dir;
    const QString png = writeFile(dir, "picture.png", encoded("PNG"));
    const QString pdf = writeFile(dir, "paper.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n");
    const QString unknown = writeFile(dir, "blob.qqqz", QByteArray("\x00\x01\x02\x03", 4));
    const QString renamed = writeFile(dir, "photo.data", encoded("PNG")); // content says image
    const QByteArray pngData = encoded("PNG");
    const QByteArray tiffData = encoded("TIFF");

    auto data = [](std::function<void(QMimeData&)> fill) {
        auto mime = std::make_shared<QMimeData>();
        fill(*mime);
        return mime;
    };
    struct Case {
        const char* name;
        std::shared_ptr<QMimeData> data;
        QList<TerminalImageSource> sources;
    };
    const Case cases[] = {
        {"PNG file then PDF",
         data([&](QMimeData& m) {
             m.setUrls({QUrl::fromLocalFile(png), QUrl::fromLocalFile(pdf)});
         }),
         {TerminalImageSource::file(QUrl::fromLocalFile(png)),
          TerminalImageSource::document(QUrl::fromLocalFile(pdf))}},
        {"web URL with PNG data",
         data([&](QMimeData& m) {
             m.setUrls({QUrl("https://example.com/a.png")});
             m.setData("image/png", pngData);
         }),
         {}},
        {"PNG data",
         data([&](QMimeData& m) { m.setData("image/png", pngData); }),
         {TerminalImageSource::clipboard(pngData)}},
        {"TIFF data",
         data([&](QMimeData& m) { m.setData("image/tiff", tiffData); }),
         {TerminalImageSource::clipboard(tiffData)}},
        {"PNG before TIFF",
         data([&](QMimeData& m) {
             m.setData("image/tiff", tiffData);
             m.setData("image/png", pngData);
         }),
         {TerminalImageSource::clipboard(pngData)}},
        {"text", data([&](QMimeData& m) { m.setText("hello"); }), {}},
        {"PNG and text",
         data([&](QMimeData& m) {
             m.setText("caption");
             m.setData("image/png", pngData);
         }),
         {TerminalImageSource::clipboard(pngData)}},
        {"unknown extension",
         data([&](QMimeData& m) { m.setUrls({QUrl::fromLocalFile(unknown)}); }),
         {TerminalImageSource::document(QUrl::fromLocalFile(unknown))}},
        {"image content under another extension",
         data([&](QMimeData& m) { m.setUrls({QUrl::fromLocalFile(renamed)}); }),
         {TerminalImageSource::file(QUrl::fromLocalFile(renamed))}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MacChatAttachmentReader::sources(c.data.get()), c.sources) << c.name;
    }
    EXPECT_TRUE(MacChatAttachmentReader::sources(nullptr).isEmpty());
    EXPECT_TRUE(MacChatAttachmentReader::isImage(QUrl::fromLocalFile(dir.filePath("missing.jpg"))));
    EXPECT_FALSE(MacChatAttachmentReader::isImage(QUrl("https://example.com/a.png")));
}

TEST(MacChatTextView, PastedImagesBecomeSourcesAndPasteIsOffWithoutAReceiver) {
    MacChatTextView view;
    QList<TerminalImageSource> received;
    auto* mime = new QMimeData;
    mime->setText("caption");
    mime->setData("image/png", encoded("PNG"));
    QApplication::clipboard()->setMimeData(mime);

    EXPECT_FALSE(view.canPaste()); // no onImages
    view.onImages = [&](const QList<TerminalImageSource>& sources) { received = sources; };
    EXPECT_TRUE(view.canPaste());
    view.paste();
    EXPECT_EQ(received.size(), 1);
    EXPECT_EQ(view.text(), ""); // the text of the same paste is not inserted
    view.setReadOnly(true);
    EXPECT_FALSE(view.canPaste());
    view.setReadOnly(false);

    QApplication::clipboard()->setText("plain words");
    received.clear();
    view.paste();
    EXPECT_TRUE(received.isEmpty());
    EXPECT_EQ(view.text(), "plain words");
}
