#include "Shared/client/VantraloomClient.h"
#include "Shared/records/ReviewRepositoryInfo.h"
#include "Shared/records/ReviewSnapshotInfo.h"
#include "Shared/records/SessionFileChunk.h"
#include "Support/QtPrinters.h"
#include "Support/RecordingClientListener.h"
#include "Support/SampleRepository.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

using vl::MessagePackValue;
using vltest::SampleRepository;
using vltest::TestRelayServer;
using Map = MessagePackValue::Map;

namespace {

MessagePackValue str(const QString& text) {
    return TestRelayServer::str(text);
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The sample repository served by a Host, and a plain client connected to it.
class TestWorkspaceHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(repo.isValid()) << repo.errorText().toStdString();
        ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
        client.connect();
        ASSERT_TRUE(listener.waitForReady()) << listener.timeline().join(u',').toStdString();
    }

    // Sends a request and returns the next control of `replyType` (empty map when none came).
    Map ask(Map request, const QString& replyType) {
        const qsizetype before = listener.controls(replyType).size();
        request.insert("requestId", str(QString("r%1").arg(++requests)));
        request.insert("sessionId", str("s1"));
        EXPECT_TRUE(client.sendControl(request));
        if (!QTest::qWaitFor([&] { return listener.controls(replyType).size() > before; }, 15000)) {
            return {};
        }
        return listener.controls(replyType).value(before).fields;
    }
    Map read(const QString& path, qint64 offset, const QString& revision = {}) {
        Map request{{"t", str("session_file_read")},
                    {"path", str(path)},
                    {"offset", TestRelayServer::integer(offset)}};
        if (!revision.isEmpty()) {
            request.insert("revision", str(revision));
        }
        return ask(request, "session_file_result");
    }
    // Reads a whole file chunk by chunk as the files window does; every chunk must decode.
    QByteArray readAll(const QString& path, const QString& revision, QString* version) {
        QByteArray data;
        for (int chunks = 0; chunks < 1000; ++chunks) {
            const Map reply = read(path, data.size(), revision);
            const std::optional<vl::SessionFileChunk> chunk = vl::SessionFileChunk::fromMessage({reply});
            EXPECT_TRUE(chunk.has_value()) << reply.value("error").asString()->toStdString();
            if (!chunk) {
                return {};
            }
            EXPECT_EQ(chunk->offset, data.size());
            EXPECT_EQ(chunk->rootPath, repo.root());
            data += chunk->data;
            *version = chunk->version;
            if (chunk->eof) {
                return data;
            }
        }
        return {};
    }

    SampleRepository repo;
    TestRelayServer server;
    vltest::TestWorkspaceHost host{server, repo.root(), "s1"};
    vltest::RecordingClientListener listener;
    vl::VantraloomClient client{server.profile(vl::ConnectionMode::direct), &listener};
    int requests = 0;
};

TEST_F(TestWorkspaceHostTest, ReviewAnswersComeFromGitAndDecode) {
    host.touched = {SampleRepository::editedText};
    const Map list = ask({{"t", str("review_repositories")}}, "review_repositories_result");
    const QList<vl::ReviewRepositoryInfo> repositories = vl::ReviewRepositoryInfo::list(list);
    ASSERT_EQ(repositories.size(), 1);
    const vl::ReviewRepositoryInfo& repository = repositories[0];
    EXPECT_EQ(repository.repositoryPath, repo.root());
    EXPECT_EQ(repository.branch, "main");
    EXPECT_TRUE(repository.current);
    EXPECT_EQ(repository.touched, QStringList{SampleRepository::editedText});

    QStringList seen;
    for (const vl::ReviewFileInfo& file : repository.files) {
        seen << file.path + ' ' + file.status + (file.binary ? " binary" : "") +
                    (file.oldPath ? " from " + *file.oldPath : QString());
    }
    EXPECT_EQ(seen, QStringList({"README.md modified", "assets/logo.png modified binary",
                                 "assets/new-icon.png added binary", "data/blob.bin modified binary",
                                 "docs/manual.md renamed from docs/guide.md", "notes/todo.txt untracked",
                                 "obsolete.txt deleted"}));
    EXPECT_EQ(repository.changedFileCount, 7);
    EXPECT_EQ(repository.additions, 3 + 1); // README, the untracked line
    EXPECT_EQ(repository.deletions, 3 + 2); // README, obsolete.txt

    const Map reply =
        ask({{"t", str("review_snapshot")}, {"mode", str("working")}, {"repository", str(repo.root())}},
            "review_snapshot_result");
    const std::optional<vl::ReviewSnapshotInfo> snapshot =
        vl::ReviewSnapshotInfo::fromMap(*reply.value("snapshot").asMap());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->files.size(), 7);
    const vl::ReviewFileInfo& readme = snapshot->files[0];
    ASSERT_EQ(readme.hunks.size(), 3);
    EXPECT_EQ(readme.hunks[0].header, "@@ -1,6 +1,6 @@");
    EXPECT_EQ(readme.hunks[1].header, "@@ -27,7 +27,8 @@ Line 26 of the readme.");
    EXPECT_EQ(readme.hunks[2].header, "@@ -53,7 +54,6 @@ Line 52 of the readme.");
    // The middle hunk: three context lines, one deleted, two added, three context lines.
    QStringList lines;
    for (const vl::ReviewLineInfo& line : readme.hunks[1].lines) {
        lines << QString("%1 %2 %3 %4")
                     .arg(line.kind, line.oldLine ? QString::number(*line.oldLine) : "-",
                          line.newLine ? QString::number(*line.newLine) : "-", line.text);
    }
    EXPECT_EQ(lines,
              QStringList({"context 27 27 Line 27 of the readme.", "context 28 28 Line 28 of the readme.",
                           "context 29 29 Line 29 of the readme.", "delete 30 - Line 30 of the readme.",
                           "add - 30 Changed line 30.", "add - 31 Inserted after line 30.",
                           "context 31 32 Line 31 of the readme.", "context 32 33 Line 32 of the readme.",
                           "context 33 34 Line 33 of the readme."}));
    EXPECT_EQ(readme.hunks[2].lines[3].kind, "delete");
    EXPECT_EQ(readme.hunks[2].lines[3].oldLine, 56);
    const vl::ReviewFileInfo& todo = snapshot->files[5];
    ASSERT_EQ(todo.hunks.size(), 1);
    EXPECT_EQ(todo.hunks[0].lines.value(0).text, "Write the tests.");
    EXPECT_EQ(snapshot->files[6].hunks.value(0).lines.size(), 2); // both lines of the deleted file

    // One file only; a repository that is not the root is refused.
    const Map one = ask({{"t", str("review_snapshot")},
                         {"mode", str("working")},
                         {"repository", str(repo.root())},
                         {"path", str(SampleRepository::renameTo)}},
                        "review_snapshot_result");
    const std::optional<vl::ReviewSnapshotInfo> single =
        vl::ReviewSnapshotInfo::fromMap(*one.value("snapshot").asMap());
    ASSERT_TRUE(single.has_value());
    ASSERT_EQ(single->files.size(), 1);
    EXPECT_EQ(single->files[0].oldPath, SampleRepository::renameFrom);
    const Map other =
        ask({{"t", str("review_snapshot")}, {"mode", str("working")}, {"repository", str("/elsewhere")}},
            "review_snapshot_result");
    EXPECT_EQ(other.value("error"), str("Unknown repository"));
    EXPECT_FALSE(other.contains("snapshot"));
}

TEST_F(TestWorkspaceHostTest, FilesAreReadInCheckedChunksFromTheWorkingTreeOrTheLastCommit) {
    QString version;
    QFile large(repo.filePath(SampleRepository::largeFile));
    ASSERT_TRUE(large.open(QIODevice::ReadOnly));
    const QByteArray largeBytes = large.readAll();
    EXPECT_EQ(readAll(SampleRepository::largeFile, {}, &version), largeBytes); // relative path, 10 chunks
    EXPECT_EQ(version, sha256(largeBytes));
    EXPECT_EQ(host.fileReadRequests.size(), 10);
    const Map first = listener.controls("session_file_result").value(0).fields;
    EXPECT_EQ(first.value("path"), str(repo.filePath(SampleRepository::largeFile)));
    EXPECT_EQ(first.value("name"), str("large.txt"));

    // The last commit: a deleted file and the red image, versioned by their blob ids.
    EXPECT_EQ(readAll(repo.filePath(SampleRepository::deletedFile), "HEAD", &version),
              "This file is removed from the working tree.\nIt has two lines.\n");
    const vltest::GitRun blob =
        vltest::runGit(repo.root(), {"rev-parse", "HEAD:" + SampleRepository::deletedFile});
    EXPECT_EQ(version, "HEAD:" + QString::fromLatin1(blob.output.trimmed()));
    EXPECT_EQ(readAll(SampleRepository::modifiedImage, "HEAD", &version), SampleRepository::png(Qt::red));
    EXPECT_EQ(readAll(SampleRepository::modifiedImage, {}, &version), SampleRepository::png(Qt::blue));
    EXPECT_EQ(version, sha256(SampleRepository::png(Qt::blue)));

    QFile huge(repo.filePath("huge.bin"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly) && huge.resize(20971521));
    huge.close();
    const struct {
        QString path;
        qint64 offset;
        QString revision;
        QString error;
    } failures[] = {
        {"../outside.txt", 0, {}, "Path is outside this session workspace"},
        {repo.root() + "/src/../../x", 0, {}, "Path is outside this session workspace"},
        {SampleRepository::untrackedText, 0, "HEAD", "Path is not in the last commit"},
        {"huge.bin", 0, {}, "File is larger than 20 MiB"},
        {SampleRepository::cFile, 100000, {}, "Offset is outside the file"},
    };
    for (const auto& failure : failures) {
        const Map reply = read(failure.path, failure.offset, failure.revision);
        EXPECT_EQ(reply.value("error"), str(failure.error)) << failure.path.toStdString();
        EXPECT_EQ(reply.value("sessionId"), str("s1"));
        EXPECT_FALSE(reply.contains("data"));
    }
}

TEST_F(TestWorkspaceHostTest, ModesBehaveLikeOlderOrChangingHosts) {
    // Ignoring the revision: the working-tree image with its plain version.
    host.ignoreRevision = true;
    Map reply = read(SampleRepository::modifiedImage, 0, "HEAD");
    EXPECT_EQ(*reply.value("data").asBinary(), SampleRepository::png(Qt::blue));
    EXPECT_FALSE(reply.value("version").asString()->startsWith("HEAD:"));
    host.ignoreRevision = false;

    // A file that grows between its first and second chunk.
    host.changeBetweenChunks = true;
    const Map chunk0 = read(SampleRepository::largeFile, 0);
    const Map chunk1 = read(SampleRepository::largeFile, 131072);
    EXPECT_EQ(chunk0.value("size").intValue(), SampleRepository::largeFileSize);
    EXPECT_EQ(chunk1.value("size").intValue(), SampleRepository::largeFileSize + 1);
    EXPECT_NE(chunk0.value("version"), chunk1.value("version"));
    host.changeBetweenChunks = false;

    host.alterChunk = [](Map& chunk) { chunk.insert("offset", TestRelayServer::integer(7)); };
    EXPECT_EQ(read(SampleRepository::cFile, 0).value("offset").intValue(), 7);
    host.alterChunk = nullptr;

    // Silence, then an older Host: its requests go unanswered or get an "error" without ids. A
    // listing answered afterwards shows that nothing else came before it.
    host.silent = true;
    EXPECT_TRUE(client.sendControl({{"t", str("session_file_read")},
                                    {"requestId", str("quiet")},
                                    {"sessionId", str("s1")},
                                    {"path", str(SampleRepository::cFile)},
                                    {"offset", TestRelayServer::integer(0)}}));
    EXPECT_TRUE(client.sendControl({{"t", str("review_snapshot")},
                                    {"requestId", str("quiet2")},
                                    {"sessionId", str("s1")},
                                    {"mode", str("working")}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.snapshotRequests.size() == 1; }, 15000));
    host.silent = false;
    host.legacy = true;
    EXPECT_TRUE(client.sendControl(
        {{"t", str("review_repositories")}, {"requestId", str("old")}, {"sessionId", str("s1")}}));
    const Map error = ask({{"t", str("session_file_read")},
                           {"path", str(SampleRepository::cFile)},
                           {"offset", TestRelayServer::integer(0)}},
                          "error");
    EXPECT_EQ(error, Map({{"t", str("error")}, {"message", str("unknown message type")}}));
    ASSERT_FALSE(ask({{"t", str("session_directory_list")}, {"path", str(".")}}, "session_directory_result")
                     .isEmpty());
    EXPECT_EQ(listener.controls("session_file_result").size(), 4);
    EXPECT_TRUE(listener.controls("review_snapshot_result").isEmpty());
    EXPECT_TRUE(listener.controls("review_repositories_result").isEmpty());
    EXPECT_EQ(host.fileReadRequests.size(), 6);
}

TEST_F(TestWorkspaceHostTest, PushedFilesArriveAsBackToBackChunks) {
    ask({{"t", str("session_directory_list")}, {"path", str(".")}}, "session_directory_result");
    ASSERT_TRUE(host.pushFile(SampleRepository::largeFile, "pushed"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return listener.controls("session_file_result").size() == 10; }, 15000));
    QByteArray data;
    for (const vl::ControlMessage& message : listener.controls("session_file_result")) {
        const std::optional<vl::SessionFileChunk> chunk = vl::SessionFileChunk::fromMessage(message);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(message.string("requestId"), "pushed");
        EXPECT_EQ(chunk->offset, data.size());
        data += chunk->data;
    }
    EXPECT_EQ(data.size(), SampleRepository::largeFileSize);
    EXPECT_EQ(host.fileReadRequests.size(), 0);
}

} // namespace
