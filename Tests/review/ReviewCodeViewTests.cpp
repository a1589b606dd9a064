// Review documents and source files with carriage returns, shown in the code view and read back
// from its rendering: every row holds its own line, label, background, colours and link.
#include "Support/CodeViewPixels.h"
#include "Support/Printers.h"
#include "Support/Snapshot.h"
#include "Support/TestImages.h"
#include "platform/CodeSurface.h"
#include "platform/CodeTextView.h"
#include "review/CodeHighlighter.h"
#include "review/CodeSource.h"
#include "review/DiffDocument.h"
#include "review/ReviewFixtures.h"

#include <QTest>
#include <gtest/gtest.h>

using vl::CodeDocument;
using vl::CodeLanguage;
using vl::CodeSource;
using vl::CodeTextView;
using vl::DiffDocument;
using vl::ReviewFileInfo;
using vl::ReviewHunkInfo;
using vl::test::diffLine;
using vltest::inkNear;
using vltest::textArea;

namespace {

struct ShownView {
    CodeTextView view;
    explicit ShownView(const CodeDocument& document, QSize size = {760, 420}) {
        view.resize(size);
        view.QWidget::show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.show(document);
        view.textView()->clearFocus();
    }
    QImage image() { return vltest::rendering(view); }
};

ReviewFileInfo changedFile(const QString& path, QList<vl::ReviewLineInfo> lines) {
    ReviewFileInfo file;
    file.path = path;
    file.status = QStringLiteral("modified");
    file.additions = 1;
    file.deletions = 1;
    ReviewHunkInfo hunk;
    hunk.header = QStringLiteral("@@ -1,4 +1,4 @@");
    hunk.lines = std::move(lines);
    file.hunks = {hunk};
    return file;
}

// A diff of a file with CR LF line ends (each line's text keeps its CR), with a lone CR inside an
// unchanged line.
ReviewFileInfo crlfFile(const QString& path) {
    return changedFile(path, {diffLine("delete", 1, std::nullopt, "int old = 1;\r"),
                              diffLine("add", std::nullopt, 1, "int fresh = 2;\r"),
                              diffLine("context", 2, 2, "// progress 10%\rprogress 100%\r"),
                              diffLine("context", 3, 3, "return fresh;\r")});
}

QColor background(CodeTextView& view, const std::optional<vl::DynamicColor>& color) {
    const QColor base = view.textView()->palette().color(QPalette::Base);
    return color ? vltest::blended(color->light, base) : base;
}

} // namespace

// A source file with CR LF line ends shows exactly what the same file with LF line ends shows:
// each line once, in its colours, with nothing after the last line.
TEST(ReviewCodeView, CrlfFilesShowEachLineOnceInItsColours) {
    const QString lf = QStringLiteral("#include <stdio.h>\n\nint main(void) {\n    return 0; // done\n}\n");
    QString crlf = lf;
    crlf.replace(u'\n', QStringLiteral("\r\n"));
    ShownView unix(CodeSource::document(lf, CodeLanguage::c).document);
    ShownView windows(CodeSource::document(crlf, CodeLanguage::c).document);
    EXPECT_EQ(windows.view.textView()->lineCount(), 5);
    EXPECT_EQ(windows.image(), unix.image());
    // A lone CR stays where it is and the focus line is the one marked.
    CodeDocument lone = CodeSource::document(QStringLiteral("a\rb\nc\nd"), CodeLanguage::c, 2).document;
    ShownView focused(lone);
    const QImage image = focused.image();
    EXPECT_TRUE(vltest::near(vltest::rowColor(focused.view, image, 2),
                             background(focused.view, CodeTextView::revealColor())));
    EXPECT_TRUE(
        vltest::near(vltest::rowColor(focused.view, image, 1), background(focused.view, std::nullopt)));
}

// The diff of a CR LF file with a lone CR: one row per label, each with its own background and its
// own label; the deleted line is red with "−", the unchanged line after the lone CR has neither.
TEST(ReviewCodeView, CarriageReturnsKeepDiffRowsOnTheirLines) {
    const CodeDocument document = DiffDocument::file(crlfFile("src/main.c"), false);
    ASSERT_TRUE(document.labels);
    ShownView shown(document);
    CodeTextView& view = shown.view;
    ASSERT_EQ(view.textView()->lineCount(), document.labels->size());
    const QImage image = shown.image();

    CodeDocument reference;
    reference.text = QStringList(document.labels->size(), QStringLiteral("x")).join(u'\n');
    reference.labels = document.labels;
    ShownView plainLines(reference);
    const QImage referenceImage = plainLines.image();
    for (qsizetype line = 0; line < view.textView()->lineCount(); ++line) {
        const auto expected = std::size_t(line) < document.backgrounds.size()
                                  ? document.backgrounds[std::size_t(line)]
                                  : std::nullopt;
        EXPECT_TRUE(vltest::near(vltest::rowColor(view, image, line), background(view, expected))) << line;
        EXPECT_EQ(vltest::gutterRow(view, image, line),
                  vltest::gutterRow(plainLines.view, referenceImage, line))
            << line;
    }
    EXPECT_EQ(document.labels->at(2), "  1     \u2212");
    EXPECT_EQ(document.backgrounds[2], DiffDocument::deletion());
    EXPECT_EQ(document.labels->at(4), "  2   2  ");
    EXPECT_FALSE(document.backgrounds[4]);

    // The keyword after the last CR of the lines above still has its colour.
    const qsizetype keyword = document.text.lastIndexOf(QStringLiteral("return"));
    const QColor keywordColor = vl::CodeHighlighter::color(vl::CodeTokenKind::keyword).light;
    EXPECT_TRUE(inkNear(image, textArea(view, keyword, keyword + 6), keywordColor));
    const qsizetype fresh = document.text.indexOf(QStringLiteral("fresh"));
    EXPECT_FALSE(inkNear(image, textArea(view, fresh, fresh + 5), keywordColor));
    vltest::saveSnapshot(view, "code-diff-carriage-returns");
}

// In a repository overview below lines with CRs, a click on a file name opens that file's diff.
TEST(ReviewCodeView, LinksBelowCarriageReturnsOpenTheirFiles) {
    vl::ReviewSnapshotInfo snapshot;
    snapshot.branch = QStringLiteral("main");
    snapshot.changedFileCount = 2;
    snapshot.files = {crlfFile("a.c"), crlfFile("docs/b.c")};
    const CodeDocument document = DiffDocument::repository(snapshot, {}, QStringLiteral("repo"));
    ShownView shown(document, {760, 600});
    CodeTextView& view = shown.view;
    std::vector<QString> opened;
    view.onLink = [&](const QUrl& url) { opened.push_back(DiffDocument::path(url).value_or(QString())); };

    for (const QString& name : {QStringLiteral("a.c"), QStringLiteral("docs/b.c")}) {
        const qsizetype at = document.text.indexOf(QStringLiteral("M  ") + name) + 3;
        const QRectF rect = view.textView()->offsetRect(at + 1);
        ASSERT_LT(rect.bottom(), view.textView()->viewport()->height()) << name.toStdString();
        QTest::mouseClick(view.textView()->viewport(), Qt::LeftButton, {},
                          QPoint(int(rect.left()) + 1, int(rect.center().y())));
    }
    EXPECT_EQ(opened, (std::vector<QString>{"a.c", "docs/b.c"}));
}
