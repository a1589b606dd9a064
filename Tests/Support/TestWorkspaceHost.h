#pragma once

#include "Support/TestRelayServer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vltest {

// The workspace side of a Host, on a TestRelayServer, serving a real directory the test made
// (usually a SampleRepository):
//
// - "session_directory_list": listed from disk. "." answers with the absolute root path; paths are
//   taken only at or below the root.
// - "session_file_read": chunks of at most `chunkSize` bytes of the working-tree file, the version
//   being the hex SHA-256 of the whole file; with "revision" "HEAD" the bytes of `git show HEAD:<p>`
//   and the version "HEAD:" + the blob id. Paths are absolute or relative to the root.
// - "review_repositories" and "review_snapshot": built from `git status` and `git diff HEAD` of the
//   root when the root is a git repository (the root itself, never a folder above it). Staged new
//   files are "added", files git does not track are "untracked" (their text becomes one hunk of
//   added lines), staged renames are "renamed" with their old path. In a root that is no
//   repository nothing is made up: repository lists get an answer without "repositories" and
//   snapshots go unanswered unless the test scripts them.
//
// The test scripts answers (`repositoriesReply`, `snapshotAnswer`, `listingOverride`, `alterChunk`)
// or switches the Host into the ways real Hosts misbehave (`legacy`, `ignoreRevision`,
// `changeBetweenChunks`, `silent`). Everything runs on the test's thread.
class TestWorkspaceHost : public QObject {
public:
    using Map = vl::MessagePackValue::Map;

    TestWorkspaceHost(TestRelayServer& server, QString root, QString sessionID);

    // ---- listings
    // Listing requests go unanswered while false.
    bool answersListings = true;
    // Fields that replace those of every listing answer ("requestId" and "sessionId" stay).
    Map listingOverride;

    // ---- repositories and snapshots
    // Repository-list requests: answered unless false (an older Host).
    bool answersRepositories = true;
    // When not empty, the fields of every repository-list answer instead of those made from git.
    Map repositoriesReply;
    // When set, snapshot requests are answered with what this makes of the request (nothing when it
    // returns an empty map) instead of from git.
    std::function<Map(const Map& request)> snapshotAnswer;
    QList<Map> snapshotRequests;
    int repositoryRequests = 0;
    // The repository entry's "touched" paths (repository-relative).
    QStringList touched;

    // ---- file reads
    // Every "session_file_read" request, in arrival order (also in the modes below).
    QList<Map> fileReadRequests;
    // The largest chunk sent.
    qsizetype chunkSize = 131072;
    // Applied to every "session_file_result" before it is sent (errors included).
    std::function<void(Map& reply)> alterChunk;

    // ---- modes
    // An older Host: no answer to "review_repositories", and every file read is answered with
    // {"t": "error", "message": "unknown message type"}, without request or session id.
    bool legacy = false;
    // "HEAD" reads get the working-tree file and its plain version.
    bool ignoreRevision = false;
    // After the first chunk of a working-tree file that has more chunks, one byte is appended to
    // the file on disk, so the next chunk reports another version and size.
    bool changeBetweenChunks = false;
    // Nothing is answered: listings, file reads, repository lists, snapshots.
    bool silent = false;

    int listingRequests() const { return m_listingRequests; }
    QString lastListedPath() const { return m_lastListedPath; }
    // The connection of the last request.
    TestRelayConnection* connection() const { return m_connection; }
    // The canonical root.
    QString root() const { return m_root; }

    // The repository entry and the working snapshot as made from git now (what the answers carry),
    // or an empty map when the root is no git repository. `path` limits the snapshot to one file.
    Map repositoryEntry();
    Map workingSnapshot(const std::optional<QString>& path = std::nullopt);

    // Sends the whole working-tree file at `path` as back-to-back "session_file_result" chunks on
    // the last connection, without waiting for requests; false when there is no connection or the
    // file cannot be read.
    bool pushFile(const QString& path, const QString& requestId, qsizetype chunkSize = 131072);

private:
    struct Content {
        QByteArray bytes;
        QString version;
        QString resolvedPath;
        QString error;
    };
    struct Review;

    Map listing(const QString& path) const;
    void answerFileRead(TestRelayConnection& connection, const Map& request);
    // The bytes and version of a file, from the cache when the file has not changed.
    Content content(const QString& path, const QString& revision);
    std::optional<QString> resolve(const QString& path) const;
    Map chunk(const Content& content, qint64 offset, qsizetype size) const;
    bool isRepository() const;
    Review review();

    QString m_root;
    QString m_sessionID;
    int m_listingRequests = 0;
    QString m_lastListedPath;
    QPointer<TestRelayConnection> m_connection;
    // The last file read: its bytes and version, valid while the key is unchanged.
    QString m_cacheKey;
    Content m_cache;
};

} // namespace vltest
