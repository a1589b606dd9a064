#include "Shared/records/RecordFields.h"
#include "Shared/records/ReviewRepositoryInfo.h"
#include "Shared/records/ReviewSnapshotInfo.h"
#include "Shared/records/SessionFileChunk.h"
#include "Support/Printers.h"

#include <QSet>
#include <gtest/gtest.h>

using vl::ControlMessage;
using vl::ReviewFileInfo;
using vl::ReviewHunkInfo;
using vl::ReviewLineInfo;
using vl::ReviewRepositoryInfo;
using vl::ReviewSnapshotInfo;
using vl::SessionFileChunk;
using V = vl::MessagePackValue;

namespace {

const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");

V::Map with(V::Map base, const V::Map& changes) {
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        base.insert(it.key(), it.value());
    }
    return base;
}

V::Map without(V::Map base, const char* key) {
    base.remove(key);
    return base;
}

V repeated(const V& element, int count) {
    return V::fromArray(V::Array(count, element));
}

const V::Map line{{"kind", V::fromString("add")}, {"text", V::fromString("x")}};
const V::Map hunk{{"header", V::fromString("@@ -1 +1 @@")}};
const V::Map file{{"path", V::fromString("src/main.cpp")}, {"status", V::fromString("modified")}};
const V::Map snapshot{{"repository", V::fromString("app")},
                      {"repositoryPath", V::fromString("/srv/app")},
                      {"branch", V::fromString("main")},
                      {"mode", V::fromString("working")}};
const V::Map repository{{"repository", V::fromString("app")},
                        {"repositoryPath", V::fromString("/srv/app")},
                        {"branch", V::fromString("main")}};

} // namespace

TEST(ReviewLineInfo, NeedsAKnownKindAndText) {
    const auto full =
        ReviewLineInfo::fromMap(with(line, {{"oldLine", V::fromUInt(3)}, {"newLine", V::fromDouble(4.0)}}));
    EXPECT_EQ(full, (ReviewLineInfo{"add", 3, 4, "x"}));
    EXPECT_EQ(ReviewLineInfo::fromMap(with(line, {{"oldLine", V::fromString("3")}}))->oldLine, std::nullopt);
    for (const char* kind : {"context", "delete"}) {
        EXPECT_TRUE(ReviewLineInfo::fromMap(with(line, {{"kind", V::fromString(kind)}})));
    }
    EXPECT_FALSE(ReviewLineInfo::fromMap(with(line, {{"kind", V::fromString("added")}})));
    EXPECT_FALSE(ReviewLineInfo::fromMap(without(line, "kind")));
    EXPECT_FALSE(ReviewLineInfo::fromMap(without(line, "text")));
    EXPECT_EQ(ReviewLineInfo::fromMap(with(line, {{"text", V::fromString(QString(1500, u'a'))}}))->text,
              QString(1000, u'a'));
    EXPECT_EQ(ReviewLineInfo::fromMap(with(line, {{"text", V::fromString(family.repeated(1001))}}))->text,
              family.repeated(1000));
}

TEST(ReviewHunkInfo, ClampsCountsAndSkipsBadLines) {
    const auto read = ReviewHunkInfo::fromMap(
        with(hunk,
             {{"oldStart", V::fromInt(-5)},
              {"oldLines", V::fromUInt(2)},
              {"newStart", V::fromDouble(7.5)},
              {"lines",
               V::fromArray({V::fromMap(line), V::fromMap(with(line, {{"kind", V::fromString("added")}})),
                             V::fromString("x"), V::fromMap(with(line, {{"text", V::fromString("y")}}))})}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->oldStart, 0);
    EXPECT_EQ(read->oldLines, 2);
    EXPECT_EQ(read->newStart, 0);
    EXPECT_EQ(read->newLines, 0);
    EXPECT_EQ(read->lines, (QList<ReviewLineInfo>{{"add", {}, {}, "x"}, {"add", {}, {}, "y"}}));

    EXPECT_FALSE(ReviewHunkInfo::fromMap(without(hunk, "header")));
    EXPECT_EQ(
        ReviewHunkInfo::fromMap(with(hunk, {{"header", V::fromString(QString(600, u'@'))}}))->header.size(),
        500);
    // Only the first 20,000 elements are looked at; a bad one among them is skipped.
    V::Array many(20001, V::fromMap(line));
    many[0] = V::null();
    EXPECT_EQ(ReviewHunkInfo::fromMap(with(hunk, {{"lines", V::fromArray(many)}}))->lines.size(), 19999);
    EXPECT_TRUE(ReviewHunkInfo::fromMap(with(hunk, {{"lines", V::fromString("x")}}))->lines.isEmpty());
}

TEST(ReviewFileInfo, NeedsAPathAndAKnownStatus) {
    const auto read = ReviewFileInfo::fromMap(with(file, {{"oldPath", V::fromString("")},
                                                          {"additions", V::fromInt(-1)},
                                                          {"deletions", V::fromUInt(4)},
                                                          {"binary", V::fromBool(true)},
                                                          {"private", V::fromBool(true)},
                                                          {"truncated", V::fromUInt(1)},
                                                          {"hunks", repeated(V::fromMap(hunk), 801)}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->oldPath, std::nullopt);
    EXPECT_EQ(read->additions, 0);
    EXPECT_EQ(read->deletions, 4);
    EXPECT_TRUE(read->binary);
    EXPECT_TRUE(read->isPrivate);
    EXPECT_FALSE(read->truncated);
    EXPECT_EQ(read->hunks.size(), 800);

    for (const char* status : {"added", "deleted", "modified", "renamed", "untracked", "unchanged"}) {
        EXPECT_TRUE(ReviewFileInfo::fromMap(with(file, {{"status", V::fromString(status)}}))) << status;
    }
    EXPECT_FALSE(ReviewFileInfo::fromMap(with(file, {{"status", V::fromString("copied")}})));
    EXPECT_FALSE(ReviewFileInfo::fromMap(without(file, "status")));
    EXPECT_FALSE(ReviewFileInfo::fromMap(with(file, {{"path", V::fromString("")}})));
    EXPECT_TRUE(ReviewFileInfo::fromMap(with(file, {{"path", V::fromString(family.repeated(1024))}})));
    EXPECT_FALSE(ReviewFileInfo::fromMap(with(file, {{"path", V::fromString(QString(1025, u'p'))}})));
    EXPECT_EQ(ReviewFileInfo::fromMap(with(file, {{"oldPath", V::fromString("old.cpp")}}))->oldPath,
              "old.cpp");
    EXPECT_EQ(ReviewFileInfo::fromMap(with(file, {{"oldPath", V::fromString(QString(1025, u'o'))}}))->oldPath,
              std::nullopt);
}

TEST(ReviewSnapshotInfo, ReadsFilesByModeAndCountsThem) {
    const V files = repeated(V::fromMap(file), 20001);
    EXPECT_EQ(
        ReviewSnapshotInfo::fromMap(with(snapshot, {{"mode", V::fromString("files")}, {"files", files}}))
            ->files.size(),
        20000);
    EXPECT_EQ(ReviewSnapshotInfo::fromMap(with(snapshot, {{"files", files}}))->files.size(), 80);
    EXPECT_EQ(
        ReviewSnapshotInfo::fromMap(with(snapshot, {{"mode", V::fromString("branch")}, {"files", files}}))
            ->files.size(),
        80);
    // Without a count the decoded files count, bad ones left out.
    const auto counted = ReviewSnapshotInfo::fromMap(
        with(snapshot, {{"files", V::fromArray({V::fromMap(file), V::fromMap(without(file, "path"))})}}));
    EXPECT_EQ(counted->changedFileCount, 1);
    EXPECT_EQ(
        ReviewSnapshotInfo::fromMap(with(snapshot, {{"changedFileCount", V::fromInt(-2)}}))->changedFileCount,
        0);
    EXPECT_EQ(ReviewSnapshotInfo::fromMap(with(snapshot, {{"changedFileCount", V::fromUInt(300)}}))
                  ->changedFileCount,
              300);

    const auto read = ReviewSnapshotInfo::fromMap(with(
        snapshot,
        {{"branches", V::fromArray({V::fromString("main"), V::fromString(""), V::fromUInt(1),
                                    V::fromString(QString(257, u'b')), V::fromString(family.repeated(256))})},
         {"baseBranch", V::fromString("")},
         {"detached", V::fromBool(true)},
         {"dirty", V::fromBool(true)},
         {"canSwitchBranch", V::fromBool(true)},
         {"additions", V::fromUInt(5)},
         {"deletions", V::fromInt(-5)},
         {"truncated", V::fromBool(true)}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->branches, QStringList({"main", family.repeated(256)}));
    EXPECT_EQ(read->baseBranch, std::nullopt);
    EXPECT_TRUE(read->detached && read->dirty && read->canSwitchBranch && read->truncated);
    EXPECT_EQ(read->additions, 5);
    EXPECT_EQ(read->deletions, 0);
    EXPECT_EQ(ReviewSnapshotInfo::fromMap(with(snapshot, {{"branches", repeated(V::fromString("b"), 101)}}))
                  ->branches.size(),
              100);
}

TEST(ReviewSnapshotInfo, RefusesMissingOrOversizedIdentity) {
    const V::Map refused[] = {
        without(snapshot, "repository"),
        without(snapshot, "repositoryPath"),
        without(snapshot, "branch"),
        without(snapshot, "mode"),
        with(snapshot, {{"mode", V::fromString("staged")}}),
        with(snapshot, {{"repository", V::fromString("")}}),
        with(snapshot, {{"repository", V::fromString(QString(257, u'r'))}}),
        with(snapshot, {{"repositoryPath", V::fromString(QString(2049, u'/'))}}),
        with(snapshot, {{"branch", V::fromString(QString(257, u'b'))}}),
        with(snapshot, {{"branch", V::fromUInt(1)}}),
    };
    for (const V::Map& map : refused) {
        EXPECT_FALSE(ReviewSnapshotInfo::fromMap(map)) << testing::PrintToString(V::fromMap(map));
    }
    EXPECT_TRUE(ReviewSnapshotInfo::fromMap(
        with(snapshot, {{"repositoryPath", V::fromString(QString(2048, u'/'))}})));
}

TEST(ReviewRepositoryInfo, FiltersTouchedPathsByUtf8Size) {
    const QString twoByte = QString(512, QChar(0xe9)); // 1024 UTF-8 bytes
    const auto read = ReviewRepositoryInfo::fromMap(
        with(repository,
             {{"touched", V::fromArray({V::fromString(QString(1025, u'a')), V::fromString(QString(300, u'b')),
                                        V::fromString(twoByte), V::fromString(twoByte + "x"),
                                        V::fromString(""), V::fromUInt(1)})},
              {"error", V::fromString("")},
              {"current", V::fromBool(true)},
              {"touchedTruncated", V::fromBool(true)},
              {"files", repeated(V::fromMap(file), 201)}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->touched, QStringList({QString(300, u'b'), twoByte}));
    EXPECT_EQ(read->error, std::nullopt);
    EXPECT_TRUE(read->current && read->touchedTruncated);
    EXPECT_EQ(read->files.size(), 200);
    EXPECT_EQ(read->changedFileCount, 200);
    EXPECT_EQ(read->id(), "/srv/app");

    EXPECT_EQ(
        ReviewRepositoryInfo::fromMap(with(repository, {{"touched", repeated(V::fromString("f"), 501)}}))
            ->touched.size(),
        500);
    EXPECT_EQ(
        ReviewRepositoryInfo::fromMap(with(repository, {{"error", V::fromString("Private configuration")}}))
            ->error,
        "Private configuration");
    EXPECT_EQ(ReviewRepositoryInfo::fromMap(with(repository, {{"error", V::fromString(QString(1001, u'e'))}}))
                  ->error,
              std::nullopt);
    EXPECT_FALSE(ReviewRepositoryInfo::fromMap(without(repository, "branch")));
}

TEST(ReviewRepositoryInfo, ListLooksAtTheFirstTwelve) {
    EXPECT_EQ(ReviewRepositoryInfo::list({{"repositories", repeated(V::fromMap(repository), 13)}}).size(),
              12);
    V::Array withBad(13, V::fromMap(repository));
    withBad[3] = V::fromMap(without(repository, "repository"));
    EXPECT_EQ(ReviewRepositoryInfo::list({{"repositories", V::fromArray(withBad)}}).size(), 11);
    EXPECT_TRUE(ReviewRepositoryInfo::list({{"repositories", V::fromMap(repository)}}).isEmpty());
    EXPECT_TRUE(ReviewRepositoryInfo::list({}).isEmpty());
}

TEST(ReviewRecords, EqualRecordsHashAlike) {
    const auto a = ReviewRepositoryInfo::fromMap(with(
        repository,
        {{"files", V::fromArray({V::fromMap(with(
                       file, {{"hunks", V::fromArray({V::fromMap(with(
                                            hunk, {{"lines", V::fromArray({V::fromMap(line)})}}))})}}))})}}));
    const auto b = a;
    ASSERT_TRUE(a);
    EXPECT_EQ(qHash(*a), qHash(*b));
    EXPECT_EQ((QSet<ReviewRepositoryInfo>{*a, *b}).size(), 1);
    auto c = *a;
    c.files[0].hunks[0].lines[0].text = "changed";
    EXPECT_NE(*a, c);
    const auto s = ReviewSnapshotInfo::fromMap(snapshot);
    EXPECT_EQ(qHash(*s), qHash(*ReviewSnapshotInfo::fromMap(snapshot)));
}

TEST(RecordFields, Utf8SizeMatchesTheEncoding) {
    for (const QString& text : {QString(), QString("ascii"), QString::fromUtf8("\u00e9\u4e2d\U0001F600"),
                                family, QString(QChar(0xd800)) + "x", "x" + QString(QChar(0xdc00))}) {
        EXPECT_EQ(vl::RecordFields::utf8Size(text), text.toUtf8().size()) << text.toStdString();
    }
}

namespace {

const V::Map chunk{{"t", V::fromString("session_file_result")},
                   {"name", V::fromString("notes.md")},
                   {"size", V::fromUInt(10)},
                   {"version", V::fromString("v1")},
                   {"offset", V::fromUInt(4)},
                   {"data", V::fromBinary("456789")},
                   {"eof", V::fromBool(true)}};

std::optional<SessionFileChunk> readChunk(const V::Map& fields) {
    return SessionFileChunk::fromMessage(ControlMessage{fields});
}

} // namespace

TEST(SessionFileChunk, ReadsAValidChunk) {
    const auto read = readChunk(
        with(chunk, {{"path", V::fromString("docs/notes.md")}, {"rootPath", V::fromString("/srv/app")}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "notes.md");
    EXPECT_EQ(read->size, 10);
    EXPECT_EQ(read->version, "v1");
    EXPECT_EQ(read->offset, 4);
    EXPECT_EQ(read->data, "456789");
    EXPECT_TRUE(read->eof);
    EXPECT_EQ(read->path, "docs/notes.md");
    EXPECT_EQ(read->rootPath, "/srv/app");
    EXPECT_EQ(readChunk(with(chunk, {{"path", V::fromUInt(1)}}))->path, std::nullopt);

    // An empty file is one chunk at offset 0 with no data.
    EXPECT_TRUE(readChunk(
        with(chunk, {{"size", V::fromUInt(0)}, {"offset", V::fromUInt(0)}, {"data", V::fromBinary({})}})));
    // A middle chunk.
    EXPECT_TRUE(readChunk(with(chunk, {{"data", V::fromBinary("45")}, {"eof", V::fromBool(false)}})));
    EXPECT_EQ(readChunk(with(chunk, {{"size", V::fromDouble(100.0)}, {"eof", V::fromBool(false)}}))->size,
              100);
    EXPECT_TRUE(readChunk(
        with(chunk, {{"name", V::fromString(QString::fromUtf8("r\u00e9sum\u00e9 \U0001F600.txt"))}})));
    const QByteArray largest(131072, 'd');
    EXPECT_TRUE(readChunk(with(chunk, {{"size", V::fromUInt(20971520)},
                                       {"offset", V::fromUInt(20971520 - 131072)},
                                       {"data", V::fromBinary(largest)}})));
}

TEST(SessionFileChunk, RefusesEveryBrokenRule) {
    const struct {
        const char* what;
        V::Map fields;
    } cases[] = {
        {"another type", with(chunk, {{"t", V::fromString("session_directory_result")}})},
        {"no name", without(chunk, "name")},
        {"empty name", with(chunk, {{"name", V::fromString("")}})},
        {"dot", with(chunk, {{"name", V::fromString(".")}})},
        {"dot dot", with(chunk, {{"name", V::fromString("..")}})},
        {"slash", with(chunk, {{"name", V::fromString("a/b")}})},
        {"backslash", with(chunk, {{"name", V::fromString("a\\b")}})},
        {"tab", with(chunk, {{"name", V::fromString("a\tb")}})},
        {"DEL", with(chunk, {{"name", V::fromString("a\x7f")}})},
        {"right-to-left override",
         with(chunk, {{"name", V::fromString(QString::fromUtf8("a\u202Etxt.exe"))}})},
        {"zero-width space", with(chunk, {{"name", V::fromString(QString::fromUtf8("a\u200Bb"))}})},
        {"tag character", with(chunk, {{"name", V::fromString(QString::fromUtf8("a\U000E0041"))}})},
        {"size too large", with(chunk, {{"size", V::fromUInt(20971521)}})},
        {"negative size", with(chunk, {{"size", V::fromInt(-1)}})},
        {"fractional size", with(chunk, {{"size", V::fromDouble(10.5)}})},
        {"no version", without(chunk, "version")},
        {"empty version", with(chunk, {{"version", V::fromString("")}})},
        {"257-byte version", with(chunk, {{"version", V::fromString(QString(256, u'v') + QChar(0xe9))}})},
        {"offset past size", with(chunk, {{"offset", V::fromUInt(11)}})},
        {"negative offset", with(chunk, {{"offset", V::fromInt(-1)}})},
        {"data not binary", with(chunk, {{"data", V::fromString("456789")}})},
        {"data past the end", with(chunk, {{"data", V::fromBinary("4567890")}})},
        {"131,073 bytes", with(chunk, {{"size", V::fromUInt(200000)},
                                       {"offset", V::fromUInt(0)},
                                       {"data", V::fromBinary(QByteArray(131073, 'd'))},
                                       {"eof", V::fromBool(false)}})},
        {"eof before the end", with(chunk, {{"data", V::fromBinary("45")}})},
        {"no eof at the end", with(chunk, {{"eof", V::fromBool(false)}})},
        {"eof not a boolean", with(chunk, {{"eof", V::fromUInt(1)}})},
        {"empty chunk before the end",
         with(chunk, {{"data", V::fromBinary({})}, {"eof", V::fromBool(false)}})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(readChunk(c.fields)) << c.what;
    }
    EXPECT_TRUE(readChunk(with(chunk, {{"version", V::fromString(QString(256, u'v'))}})));
}
