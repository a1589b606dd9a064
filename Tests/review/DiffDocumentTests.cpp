#include "Support/Printers.h"
#include "platform/Theme.h"
#include "review/DiffDocument.h"
#include "review/ReviewFixtures.h"

#include <gtest/gtest.h>

using vl::CodeDocument;
using vl::CodeRun;
using vl::DiffDocument;
using vl::ReviewFileInfo;
using vl::ReviewHunkInfo;
using vl::ReviewLineInfo;
using vl::ReviewSnapshotInfo;
using vl::test::diffLine;

namespace {

ReviewFileInfo changedFile(const QString& path, const QString& status, QList<ReviewHunkInfo> hunks = {}) {
    ReviewFileInfo file;
    file.path = path;
    file.status = status;
    file.additions = 2;
    file.deletions = 1;
    file.hunks = std::move(hunks);
    return file;
}

ReviewHunkInfo hunk(const QString& header, QList<ReviewLineInfo> lines) {
    ReviewHunkInfo h;
    h.header = header;
    h.lines = std::move(lines);
    return h;
}

QStringList lines(const CodeDocument& document) {
    return document.text.split(u'\n');
}

const CodeRun* runAt(const CodeDocument& document, qsizetype offset) {
    for (const CodeRun& run : document.runs) {
        if (run.start <= offset && offset < run.end()) {
            return &run;
        }
    }
    return nullptr;
}

} // namespace

TEST(DiffDocument, GutterLabelsAndWidths) {
    const ReviewFileInfo small =
        changedFile("src/a.c", "modified",
                    {hunk("@@ -7,2 +8,2 @@",
                          {diffLine("context", 7, 8, "int x;"), diffLine("add", std::nullopt, 12, "y();"),
                           diffLine("delete", 5, std::nullopt, "z();"), diffLine("other", 9, 9, "w")})});
    EXPECT_EQ(DiffDocument::digits(small), 3);
    const CodeDocument document = DiffDocument::file(small, false);
    ASSERT_TRUE(document.labels);
    EXPECT_EQ(document.labels->size(), lines(document).size());
    EXPECT_EQ(document.backgrounds.size(), lines(document).size());
    EXPECT_EQ(*document.labels,
              (QStringList{"", "", "  7   8  ", "     12 +", "  5     \u2212", "  9   9  "}));
    EXPECT_EQ(document.backgrounds[1], DiffDocument::hunk());
    EXPECT_EQ(document.backgrounds[3], DiffDocument::addition());
    EXPECT_EQ(document.backgrounds[4], DiffDocument::deletion());
    EXPECT_FALSE(document.backgrounds[5]);
    EXPECT_EQ(lines(document)[0], "M  src/a.c   +2 \u22121");
    EXPECT_FALSE(document.text.endsWith(u'\n'));

    const ReviewFileInfo wide =
        changedFile("b.py", "modified", {hunk("", {diffLine("add", std::nullopt, 1000, "x = 1")})});
    EXPECT_EQ(DiffDocument::digits(wide), 4);
    const CodeDocument wideDocument = DiffDocument::file(wide, false);
    // No header line for an empty hunk header: the file header, then the line.
    ASSERT_EQ(wideDocument.labels->size(), 2);
    EXPECT_EQ(wideDocument.labels->at(1).size(), 11);
    EXPECT_EQ(wideDocument.labels->at(1), "     1000 +");
}

TEST(DiffDocument, FileHeaders) {
    ReviewFileInfo renamed = changedFile("new/name.c", "renamed");
    renamed.oldPath = "old/name.c";
    const CodeDocument overview = DiffDocument::repository(
        [&] {
            ReviewSnapshotInfo snapshot;
            snapshot.branch = "main";
            snapshot.changedFileCount = 1;
            snapshot.files = {renamed};
            return snapshot;
        }(),
        {"new/name.c"}, "repo");
    const QStringList text = lines(overview);
    const QString header =
        QStringLiteral("R  old/name.c \u2192 new/name.c   +2 \u22121   \u00B7  本次对话改过");
    ASSERT_GE(text.size(), 3);
    EXPECT_EQ(text[2], header);
    const qsizetype start = overview.text.indexOf(header);
    const CodeRun* letter = runAt(overview, start);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->color, DiffDocument::statusColor("renamed"));
    const CodeRun* name = runAt(overview, start + 3);
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->bold);
    EXPECT_EQ(name->length, QStringLiteral("old/name.c \u2192 new/name.c").size());
    EXPECT_EQ(DiffDocument::path(name->link), "new/name.c");

    ReviewFileInfo secret = changedFile(".env", "modified");
    secret.isPrivate = true;
    secret.additions = 0;
    secret.deletions = 0;
    EXPECT_EQ(lines(DiffDocument::file(secret, false)),
              (QStringList{"M  .env", "私密配置文件，内容只保留在 Host 上。"}));
    secret.isPrivate = false;
    EXPECT_EQ(lines(DiffDocument::file(secret, false))[0], "M  .env   +0 \u22120");
    // A single file's diff carries no link.
    for (const CodeRun& run : DiffDocument::file(renamed, false).runs) {
        EXPECT_FALSE(run.link.isValid());
    }
}

TEST(DiffDocument, Notes) {
    ReviewFileInfo image = changedFile("logo.png", "modified");
    image.binary = true;
    EXPECT_EQ(lines(DiffDocument::file(image, false)),
              (QStringList{"M  logo.png", "图片 · 在左侧选择这个文件可以对比修改前后"}));
    image.path = "doc.pdf";
    EXPECT_EQ(lines(DiffDocument::file(image, false))[1], "二进制文件，没有文本差异");

    ReviewFileInfo empty = changedFile("a.txt", "weird");
    EXPECT_EQ(lines(DiffDocument::file(empty, false)),
              (QStringList{"\u00B7  a.txt   +2 \u22121", "没有文本差异"}));
    empty.truncated = true;
    EXPECT_EQ(lines(DiffDocument::file(empty, false))[1], "差异较长，在左侧选择这个文件查看完整内容。");

    ReviewFileInfo cut = changedFile(
        "a.c", "modified",
        {hunk("@@", {diffLine("add", std::nullopt, 1, "x"),
                     diffLine("context", std::nullopt, std::nullopt, "\\ No newline at end of file")})});
    cut.truncated = true;
    const CodeDocument document = DiffDocument::file(cut, false);
    EXPECT_EQ(lines(document).last(), "\u2026 此文件的差异已截断");
    EXPECT_EQ(document.labels->at(3), "");
    const qsizetype marker = document.text.indexOf("\\ No newline");
    ASSERT_TRUE(runAt(document, marker));
    EXPECT_EQ(runAt(document, marker)->color, vl::CodeHighlighter::color(vl::CodeTokenKind::comment));

    ReviewSnapshotInfo clean;
    clean.branch = "dev";
    clean.truncated = true;
    const CodeDocument overview = DiffDocument::repository(clean, {}, "app %1");
    EXPECT_EQ(lines(overview), (QStringList{"app %1  \u00B7  dev  \u00B7  0 个文件  +0 \u22120", "",
                                            "这个仓库当前没有未提交的改动。", "",
                                            "改动较多，概览已截断。点击单个文件查看它的完整差异。"}));
    EXPECT_TRUE(overview.runs.front().bold);
    EXPECT_EQ(overview.backgrounds.front(), DiffDocument::header());
}

TEST(DiffDocument, StatusVocabulary) {
    const struct {
        QString status;
        QString letter;
        QString title;
    } cases[] = {
        {"added", "A", "新增"},
        {"untracked", "U", "未跟踪"},
        {"deleted", "D", "删除"},
        {"renamed", "R", "重命名"},
        {"modified", "M", "修改"},
        {"", "\u00B7", "无未提交改动"},
        {"Modified", "\u00B7", "无未提交改动"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiffDocument::statusLetter(c.status), c.letter);
        EXPECT_EQ(DiffDocument::statusTitle(c.status), c.title);
    }
    EXPECT_EQ(DiffDocument::statusColor("added"), vl::Theme::dynamic(vl::Theme::Tone::green));
    EXPECT_EQ(DiffDocument::statusColor("deleted"), vl::Theme::dynamic(vl::Theme::Tone::red));
}

TEST(DiffDocument, ReviewLinksRoundTrip) {
    for (const QString& path :
         {QStringLiteral("a b/c+d&e#f%g.txt"), QStringLiteral("文档/说明.md"), QStringLiteral("x=y?z")}) {
        const QUrl link = DiffDocument::link(path);
        ASSERT_TRUE(link.isValid()) << path.toStdString();
        EXPECT_EQ(link.scheme(), "vl-review");
        EXPECT_EQ(DiffDocument::path(link), path);
    }
    EXPECT_FALSE(DiffDocument::path(QUrl("vl-review://files?path=a")));
    EXPECT_FALSE(DiffDocument::path(QUrl("https://file?path=a")));
    EXPECT_FALSE(DiffDocument::path(QUrl("vl-review://file?other=a")));
    EXPECT_FALSE(DiffDocument::path(QUrl("vl-review://file?path")));
}
