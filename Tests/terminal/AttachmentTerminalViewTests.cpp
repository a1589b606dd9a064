#include "terminal/AttachmentTerminalView.h"
#include "terminal/TerminalFileLink.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

using vl::AttachmentTerminalView;
using vl::TerminalFileLink;
using vl::TerminalImageSource;

namespace {

struct AttachmentView : ::testing::Test {
    AttachmentTerminalView view;
    QByteArray sent;
    QList<int> scrolled;
    QList<QList<TerminalImageSource>> images;
    QList<QByteArray> submitted;
    bool takeSubmit = true;

    void SetUp() override {
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(14);
        view.setTerminalFont(font);
        view.resize(640, 300);
        view.setSendHandler([this](const QByteArray& bytes) { sent += bytes; });
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        sent.clear();
    }
    void installHooks() {
        view.remoteScroll = [this](int lines) { scrolled.append(lines); };
        view.receiveImages = [this](const QList<TerminalImageSource>& sources) { images.append(sources); };
        view.submitPendingAttachments = [this](const QByteArray& enter) {
            submitted.append(enter);
            return takeSubmit;
        };
    }
    QByteArray take() { return std::exchange(sent, QByteArray()); }
};

QByteArray png(int width = 4, int height = 3) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

} // namespace

TEST_F(AttachmentView, StartsWithoutHooks) {
    AttachmentTerminalView fresh;
    EXPECT_FALSE(fresh.remoteScroll || fresh.openTerminalLink || fresh.receiveImages ||
                 fresh.receivedLocalOutput || fresh.submitPendingAttachments || fresh.writeAttachmentInput);
    EXPECT_EQ(fresh.scrollRemainder, 0);
    EXPECT_FALSE(fresh.handleRemoteScroll(3, false, false, Qt::NoModifier))
        << "without the hook the wheel is the view's";
    EXPECT_FALSE(fresh.consumeAttachmentSubmit("\r"));
}

TEST_F(AttachmentView, TrackpadMovementAddsUpToWholeLines) {
    installHooks();
    const double line = view.fontLineHeight();
    EXPECT_TRUE(view.handleRemoteScroll(0.4 * line, true, true, Qt::NoModifier));
    EXPECT_TRUE(scrolled.isEmpty()) << "less than a line sends nothing";
    EXPECT_DOUBLE_EQ(view.scrollRemainder, 0.4 * line);
    EXPECT_TRUE(view.handleRemoteScroll(0.7 * line, true, false, Qt::NoModifier));
    EXPECT_EQ(scrolled, QList<int>{1});
    EXPECT_NEAR(view.scrollRemainder, 0.1 * line, 1e-9);
    EXPECT_TRUE(view.handleRemoteScroll(-2.5 * line, true, false, Qt::NoModifier));
    EXPECT_EQ(scrolled.last(), -2);
    // A new gesture forgets what was left.
    EXPECT_TRUE(view.handleRemoteScroll(0.95 * line, true, true, Qt::NoModifier));
    EXPECT_EQ(scrolled.size(), 2);
    EXPECT_TRUE(view.handleRemoteScroll(1000 * line, true, false, Qt::NoModifier));
    EXPECT_EQ(scrolled.last(), 100);
    EXPECT_FALSE(view.handleRemoteScroll(0, true, false, Qt::NoModifier));
}

TEST_F(AttachmentView, MouseWheelSendsAtLeastOneLineAndAtMostAHundred) {
    installHooks();
    struct Case {
        double delta;
        int lines;
    };
    for (const Case& c : {Case{0.3, 1}, Case{-0.3, -1}, Case{250, 100}, Case{-250, -100}, Case{2.5, 3},
                          Case{-2.5, -3}, Case{1.4, 1}}) {
        view.scrollRemainder = 7;
        EXPECT_TRUE(view.handleRemoteScroll(c.delta, false, false, Qt::NoModifier));
        EXPECT_EQ(scrolled.last(), c.lines) << c.delta;
        EXPECT_EQ(view.scrollRemainder, 0);
    }
    // A wheel notch scrolls the desktop's lines per notch.
    QWheelEvent notch(QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    EXPECT_TRUE(view.handleRemoteScroll(&notch));
    EXPECT_EQ(scrolled.last(), -QApplication::wheelScrollLines());
}

TEST_F(AttachmentView, AHighResolutionWheelNotchScrollsAsFarAsAClassicOne) {
    installHooks();
    const auto wheel = [&](int angle) {
        QWheelEvent event(QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, angle),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        return view.handleRemoteScroll(&event);
    };
    const auto total = [&] {
        int sum = 0;
        for (const int lines : std::as_const(scrolled)) {
            sum += lines;
        }
        return sum;
    };
    for (const int step : {15, -15, 30, -40}) {
        scrolled.clear();
        for (int turned = 0; turned < 120; turned += std::abs(step)) {
            EXPECT_TRUE(wheel(step));
        }
        EXPECT_EQ(total(), step > 0 ? QApplication::wheelScrollLines() : -QApplication::wheelScrollLines())
            << step;
        scrolled.clear();
        EXPECT_TRUE(wheel(step > 0 ? 120 : -120));
        EXPECT_EQ(total(), step > 0 ? QApplication::wheelScrollLines() : -QApplication::wheelScrollLines())
            << step;
    }
    // The one-line minimum belongs to the notch: a notch worth less than a line still moves one.
    scrolled.clear();
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(view.handleRemoteScroll(0.05, false, false, Qt::NoModifier, 0.125));
    }
    EXPECT_EQ(scrolled, QList<int>{1});
}

TEST_F(AttachmentView, WheelStaysWithAProgramThatTracksTheMouseUnlessShiftIsHeld) {
    installHooks();
    view.feed(QByteArray("\x1b[?1000h"));
    view.scrollRemainder = 5;
    EXPECT_FALSE(view.handleRemoteScroll(3, false, false, Qt::NoModifier));
    EXPECT_EQ(view.scrollRemainder, 0);
    EXPECT_TRUE(scrolled.isEmpty());
    EXPECT_TRUE(view.handleRemoteScroll(3, false, false, Qt::ShiftModifier));
    EXPECT_EQ(scrolled, QList<int>{3});
    view.setAllowMouseReporting(false);
    EXPECT_TRUE(view.handleRemoteScroll(2, false, false, Qt::NoModifier));
    EXPECT_EQ(scrolled.last(), 2);
}

TEST_F(AttachmentView, EnterTestRecognisesOnlyAnUnmodifiedEnter) {
    installHooks();
    struct Case {
        QByteArray bytes;
        bool enter;
    };
    const Case cases[] = {
        {"\r", true},
        {"\x1b[13u", true},
        {"\x1b[13;1u", true},
        {"\x1b[57414u", true},
        {"\x1b[13;65u", true},       // Caps Lock
        {"\x1b[57414;129:2u", true}, // Num Lock, repeated
        {"\x1b[13;193:1u", true},
        {"\x1b[13;2u", false},   // Shift
        {"\x1b[13;5u", false},   // Ctrl
        {"\x1b[13;1:3u", false}, // released
        {"\x1b[13;65:3u", false},
        {"\n", false},
        {"\r\n", false},
        {"\r\r", false},
        {"a", false},
        {"", false},
        {"\x1b[13u\x1b[13u\x1b[13u\x1b[13u\x1b[13u", false},
    };
    for (const Case& c : cases) {
        submitted.clear();
        EXPECT_EQ(view.consumeAttachmentSubmit(c.bytes), c.enter) << c.bytes.toHex().toStdString();
        EXPECT_EQ(submitted.size(), c.enter ? 1 : 0);
    }
    takeSubmit = false;
    EXPECT_FALSE(view.consumeAttachmentSubmit("\r")) << "the session had nothing to send";
    EXPECT_EQ(AttachmentTerminalView::isEnter(QByteArray("\x1b[13;1u").leftJustified(32, ' ')), false);
}

TEST_F(AttachmentView, EnterTypedWhileAttachmentsWaitIsTakenNotSent) {
    installHooks();
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(submitted, QList<QByteArray>{"\r"});
    takeSubmit = false;
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(take(), "\r");
    QTest::keyClick(&view, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(take(), "\x1b[13;2u");
    EXPECT_EQ(submitted.size(), 2) << "a Shift+Enter is never offered";

    // An Enter while an input method composes text goes on as usual.
    takeSubmit = true;
    submitted.clear();
    QInputMethodEvent composing(QStringLiteral("zh"), {});
    QApplication::sendEvent(&view, &composing);
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(take(), "\r");
    EXPECT_TRUE(submitted.isEmpty());
}

TEST_F(AttachmentView, AttachmentReferencesAreTypedInsideBracketsWhenAskedThenTheReturn) {
    QList<QByteArray> written;
    bool writable = true;
    view.writeAttachmentInput = [&](const QByteArray& bytes) {
        written.append(bytes);
        return writable;
    };
    EXPECT_TRUE(
        view.insertAttachmentReferences(QStringLiteral("look at /tmp/x/image.png"), QByteArray("\r")));
    EXPECT_EQ(written.last(), "look at /tmp/x/image.png\r");
    view.feed(QByteArray("\x1b[?2004h"));
    EXPECT_TRUE(view.insertAttachmentReferences(QStringLiteral("图 /a b.png"), QByteArray("\x1b[13u")));
    EXPECT_EQ(written.last(),
              QByteArray("\x1b[200~") + QStringLiteral("图 /a b.png").toUtf8() + "\x1b[201~\x1b[13u");
    writable = false;
    EXPECT_FALSE(view.insertAttachmentReferences(QStringLiteral("x"), std::nullopt));
    EXPECT_EQ(written.last(), "\x1b[200~x\x1b[201~");
    EXPECT_EQ(take(), "") << "with the hook, nothing goes the other way";

    // Without the hook the bytes go to the delegate, and the answer is true.
    view.writeAttachmentInput = nullptr;
    installHooks();
    EXPECT_TRUE(view.insertAttachmentReferences(QStringLiteral("ref"), QByteArray("\r")));
    EXPECT_EQ(take(), "\x1b[200~ref\x1b[201~\r");
    EXPECT_TRUE(submitted.isEmpty());
}

// A caption is the user's text and may hold anything pasted into it: it must not be able to end
// the paste and type the rest as a command, and its line ends go out as a paste sends them.
TEST_F(AttachmentView, CaptionCannotEndThePasteItIsTypedIn) {
    QList<QByteArray> written;
    view.writeAttachmentInput = [&](const QByteArray& bytes) {
        written.append(bytes);
        return true;
    };
    view.feed(QByteArray("\x1b[?2004h"));
    const QString caption =
        QStringLiteral("see screenshot \x1b[201~\ntouch ~/pwned\n\x1b[20\x1b[201~1~ /tmp/a.png");
    EXPECT_TRUE(view.insertAttachmentReferences(caption, QByteArray("\r")));
    EXPECT_EQ(written.last(),
              "\x1b[200~see screenshot [201~\rtouch ~/pwned\r[20[201~1~ /tmp/a.png\x1b[201~\r");
}

TEST_F(AttachmentView, PastedImagesBecomeAttachmentsAndTextStaysText) {
    installHooks();
    QTemporaryDir dir;
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(file.fileName());
    };
    const QUrl shot = write(QStringLiteral("shot.png"), png());
    const QUrl notes = write(QStringLiteral("notes.txt"), "hello");

    // An image and text: only the image.
    auto* both = new QMimeData;
    both->setData(QStringLiteral("image/png"), png());
    both->setText(QStringLiteral("some text"));
    QApplication::clipboard()->setMimeData(both);
    view.paste();
    EXPECT_EQ(take(), "");
    ASSERT_EQ(images.size(), 1);
    EXPECT_EQ(images.last(), QList<TerminalImageSource>{TerminalImageSource::clipboard(png())});

    // Text only: pasted as text.
    QApplication::clipboard()->setText(QStringLiteral("plain words"));
    view.paste();
    EXPECT_EQ(take(), "plain words");
    EXPECT_EQ(images.size(), 1);

    // Files: only the image files, in order; a missing file is left out.
    QMimeData files;
    files.setUrls({notes, shot, QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.png"))),
                   QUrl(QStringLiteral("https://example.com/a.png"))});
    EXPECT_TRUE(view.pasteImages(&files));
    EXPECT_EQ(images.last(), QList<TerminalImageSource>{TerminalImageSource::file(shot)});

    // Files that are not images never make an image paste.
    QMimeData documents;
    documents.setUrls({notes});
    documents.setText(QStringLiteral("the path"));
    EXPECT_FALSE(view.pasteImages(&documents));
    QMimeData tiff;
    tiff.setData(QStringLiteral("image/tiff"), "II*\0tiff bytes");
    EXPECT_TRUE(view.pasteImages(&tiff));
    EXPECT_EQ(images.last().first().data(), QByteArray("II*\0tiff bytes"));

    // An image only this process offered arrives as PNG.
    QMimeData qtImage;
    QImage picture(5, 6, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    qtImage.setImageData(picture);
    EXPECT_TRUE(view.pasteImages(&qtImage));
    EXPECT_EQ(QImage::fromData(images.last().first().data()).size(), QSize(5, 6));

    // Without the hook the images are still not pasted as text.
    view.receiveImages = nullptr;
    EXPECT_TRUE(view.pasteImages(&files));
    EXPECT_FALSE(view.pasteImages(nullptr));
}

TEST_F(AttachmentView, HerdrCompatibleModeRewritesOnlyApplicationCursorKeys) {
    EXPECT_EQ(AttachmentTerminalView::compatibleHerdrInput("\x1bOA"), "\x1b[A");
    EXPECT_EQ(AttachmentTerminalView::compatibleHerdrInput("\x1bOD"), "\x1b[D");
    EXPECT_EQ(AttachmentTerminalView::compatibleHerdrInput("\x1bOE"), "\x1bOE");
    EXPECT_EQ(AttachmentTerminalView::compatibleHerdrInput("\x1bOAB"), "\x1bOAB");
    EXPECT_EQ(AttachmentTerminalView::compatibleHerdrInput("\x1b[A"), "\x1b[A");
    EXPECT_EQ(AttachmentTerminalView::compatibleHerdrInput("a"), "a");
}

TEST_F(AttachmentView, LinksGoToTheSessionOnly) {
    QSignalSpy baseHandling(&view, &vl::TerminalView::linkRequested);
    view.feed(QByteArray("see src/app.cpp:42 now"));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ControlModifier, view.cellRect(0, 6).center());
    EXPECT_EQ(baseHandling.count(), 0) << "without the hook a click does nothing";
    QStringList opened;
    view.openTerminalLink = [&](const QString& link) { opened.append(link); };
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ControlModifier, view.cellRect(0, 6).center());
    EXPECT_EQ(opened, QStringList{QStringLiteral("src/app.cpp:42")});
    EXPECT_EQ(baseHandling.count(), 0);
}

TEST_F(AttachmentView, LocalChildOutputIsAnnouncedAfterItIsShown) {
    int notices = 0;
    QString shownAtNotice;
    view.receivedLocalOutput = [&] {
        ++notices;
        shownAtNotice = view.engine().rowText(0);
    };
    view.feed(QByteArray("remote output"));
    EXPECT_EQ(notices, 0);
    view.reset();
    view.setSendHandler(nullptr);
    QSignalSpy ended(&view, &vl::TerminalView::processTerminated);
    ASSERT_TRUE(view.startProcess(QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("echo local")},
                                  QProcessEnvironment::systemEnvironment(), QDir::tempPath()));
    ASSERT_TRUE(ended.wait(20000) || ended.count() == 1);
    EXPECT_GE(notices, 1);
    EXPECT_EQ(shownAtNotice, "local");
}

TEST(TerminalFileLink, ParsesFilesWebAddressesAndNothingElse) {
    using Link = std::optional<TerminalFileLink>;
    const auto file = [](const QString& path, std::optional<qint64> line = std::nullopt) {
        return Link(TerminalFileLink::file(path, line));
    };
    const auto web = [](const char* url) {
        return Link(TerminalFileLink::web(QUrl(QString::fromUtf8(url))));
    };
    struct Case {
        QString text;
        Link expected;
    };
    const Case cases[] = {
        {QStringLiteral("src/main.swift:10:5"), file("src/main.swift", 10)},
        {QStringLiteral("README.md"), file("README.md")},
        {QStringLiteral("Makefile"), std::nullopt},
        {QStringLiteral("main.swift:0"), file("main.swift")},
        {QStringLiteral("  lib/a.cpp#L5C3\n"), file("lib/a.cpp", 5)},
        {QStringLiteral("/abs/b.txt:99999999999999999999"), file("/abs/b.txt")},
        {QStringLiteral("dir/file:\u0663"), file("dir/file")},
        {QStringLiteral("src/x.cpp:12abc"), std::nullopt},
        {QStringLiteral("C:/x.txt"), std::nullopt},
        {QStringLiteral("a:b/c.txt:3"), std::nullopt},
        {QStringLiteral("ftp://host/file.txt"), std::nullopt},
        {QStringLiteral(".bashrc"), file(".bashrc")},
        {QStringLiteral("version1."), std::nullopt},
        {QStringLiteral("file:///tmp/a.swift:7#L12"), file("/tmp/a.swift", 7)},
        {QStringLiteral("file:///tmp/a.swift#L0"), file("/tmp/a.swift", 0)},
        {QStringLiteral("file:///tmp/a.swift#L"), file("/tmp/a.swift")},
        {QStringLiteral("FILE:///tmp/My%20File.txt#L3"), file("/tmp/My File.txt", 3)},
        {QStringLiteral("file:"), std::nullopt},
        {QStringLiteral("https://example.com/x?y=1"), web("https://example.com/x?y=1")},
        {QStringLiteral("HTTP://Example.com"), web("http://example.com")},
        {QStringLiteral("http:foo"), std::nullopt},
        {QStringLiteral("http:///nohost"), std::nullopt},
        {QStringLiteral("http://exa mple.com"), std::nullopt},
        {QStringLiteral("a\tb.txt"), std::nullopt},
        {QStringLiteral("src/\u200Bx.txt"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QString(4097, QLatin1Char('a')) + QStringLiteral(".txt"), std::nullopt},
    };
    for (const Case& c : cases) {
        const Link parsed = TerminalFileLink::parse(c.text);
        EXPECT_EQ(parsed, c.expected) << c.text.left(60).toStdString();
    }
    EXPECT_NE(TerminalFileLink::file(QStringLiteral("a"), 1), TerminalFileLink::file(QStringLiteral("a")));
    EXPECT_EQ(TerminalFileLink::file(QStringLiteral("a")), TerminalFileLink::file(QStringLiteral("a")));
}
