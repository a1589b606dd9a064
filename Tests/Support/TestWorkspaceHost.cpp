#include "Support/TestWorkspaceHost.h"

#include "Support/SampleRepository.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

#include <sys/stat.h>

namespace vltest {

using vl::MessagePackValue;

namespace {

constexpr qint64 maximumFileSize = 20971520;

MessagePackValue str(const QString& text) {
    return TestRelayServer::str(text);
}
MessagePackValue integer(qint64 value) {
    return TestRelayServer::integer(value);
}
MessagePackValue boolean(bool value) {
    return TestRelayServer::boolean(value);
}

// What identifies one state of a file on disk: a rewrite changes the times even at the same size.
QString fileStamp(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return QStringLiteral("-");
    }
    return QStringLiteral("%1.%2/%3.%4/%5/%6")
        .arg(info.st_mtim.tv_sec)
        .arg(info.st_mtim.tv_nsec)
        .arg(info.st_ctim.tv_sec)
        .arg(info.st_ctim.tv_nsec)
        .arg(info.st_size)
        .arg(info.st_ino);
}

bool isInside(const QString& path, const QString& root) {
    return path == root || path.startsWith(root + u'/');
}

// The NUL-separated fields of `git ... -z` output.
QList<QByteArray> fields(const QByteArray& output) {
    QList<QByteArray> parts = output.split('\0');
    if (!parts.isEmpty() && parts.last().isEmpty()) {
        parts.removeLast();
    }
    return parts;
}

struct Numstat {
    qint64 additions = 0;
    qint64 deletions = 0;
    bool binary = false;
};

// `git diff --numstat -z`: "add\tdel\tpath\0", or "add\tdel\t\0old\0new\0" for a rename; a binary
// file counts "-\t-".
QHash<QString, Numstat> parseNumstat(const QByteArray& output) {
    QHash<QString, Numstat> result;
    const QList<QByteArray> parts = fields(output);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QList<QByteArray> columns = parts[i].split('\t');
        if (columns.size() < 3) {
            continue;
        }
        QString path = QString::fromUtf8(columns[2]);
        if (columns[2].isEmpty() && i + 2 < parts.size()) {
            path = QString::fromUtf8(parts[i + 2]);
            i += 2;
        }
        Numstat stat;
        stat.binary = columns[0] == "-" && columns[1] == "-";
        stat.additions = stat.binary ? 0 : columns[0].toLongLong();
        stat.deletions = stat.binary ? 0 : columns[1].toLongLong();
        result.insert(path, stat);
    }
    return result;
}

// The first line of a hunk: "@@ -a[,b] +c[,d] @@ ...".
bool parseHunkHeader(const QByteArray& line, qint64& oldStart, qint64& oldLines, qint64& newStart,
                     qint64& newLines) {
    const QList<QByteArray> words = line.split(' ');
    if (words.size() < 4 || words[0] != "@@" || !words[1].startsWith('-') || !words[2].startsWith('+')) {
        return false;
    }
    auto range = [](const QByteArray& word, qint64& start, qint64& count) {
        const QList<QByteArray> numbers = word.mid(1).split(',');
        bool ok = false;
        start = numbers[0].toLongLong(&ok);
        count = numbers.size() > 1 ? numbers[1].toLongLong() : 1;
        return ok;
    };
    return range(words[1], oldStart, oldLines) && range(words[2], newStart, newLines);
}

MessagePackValue lineMap(const QString& kind, std::optional<qint64> oldLine, std::optional<qint64> newLine,
                         const QByteArray& text) {
    MessagePackValue::Map line{{"kind", str(kind)}, {"text", str(QString::fromUtf8(text))}};
    if (oldLine) {
        line.insert("oldLine", integer(*oldLine));
    }
    if (newLine) {
        line.insert("newLine", integer(*newLine));
    }
    return MessagePackValue::fromMap(line);
}

// `git diff` text: the hunks of every file, keyed by the file's path (its new path; the old one for
// a deletion).
QHash<QString, MessagePackValue::Array> parseDiff(const QByteArray& output) {
    QHash<QString, MessagePackValue::Array> result;
    QList<QByteArray> lines = output.split('\n');
    QString path;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.startsWith("diff --git ")) {
            // "a/P b/P": a path without a rename is the same on both sides.
            const QByteArray rest = line.mid(11);
            path = QString::fromUtf8(rest.mid(2, (rest.size() - 5) / 2));
        } else if (line.startsWith("rename to ")) {
            path = QString::fromUtf8(line.mid(10));
        } else if (line.startsWith("+++ b/")) {
            path = QString::fromUtf8(line.mid(6));
        } else if (line.startsWith("@@ ")) {
            qint64 oldStart = 0, oldLines = 0, newStart = 0, newLines = 0;
            if (!parseHunkHeader(line, oldStart, oldLines, newStart, newLines)) {
                continue;
            }
            MessagePackValue::Array hunkLines;
            qint64 oldLine = oldStart, newLine = newStart;
            qint64 oldLeft = oldLines, newLeft = newLines;
            while ((oldLeft > 0 || newLeft > 0) && i + 1 < lines.size()) {
                const QByteArray& body = lines[++i];
                const QByteArray text = body.mid(1);
                if (body.startsWith(' ')) {
                    hunkLines.append(lineMap("context", oldLine++, newLine++, text));
                    --oldLeft;
                    --newLeft;
                } else if (body.startsWith('-')) {
                    hunkLines.append(lineMap("delete", oldLine++, std::nullopt, text));
                    --oldLeft;
                } else if (body.startsWith('+')) {
                    hunkLines.append(lineMap("add", std::nullopt, newLine++, text));
                    --newLeft;
                }
                // "\ No newline at end of file" belongs to the line before it.
            }
            result[path].append(
                MessagePackValue::fromMap({{"header", str(QString::fromUtf8(line))},
                                           {"oldStart", integer(oldStart)},
                                           {"oldLines", integer(oldLines)},
                                           {"newStart", integer(newStart)},
                                           {"newLines", integer(newLines)},
                                           {"lines", MessagePackValue::fromArray(hunkLines)}}));
        }
    }
    return result;
}

// An untracked file is all new: one hunk of added lines when it is text.
void describeUntracked(const QString& absolutePath, MessagePackValue::Map& file) {
    QFile input(absolutePath);
    const QByteArray bytes = input.open(QIODevice::ReadOnly) ? input.readAll() : QByteArray();
    if (bytes.left(8000).contains('\0')) {
        file.insert("binary", boolean(true));
        return;
    }
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    MessagePackValue::Array hunkLines;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        hunkLines.append(lineMap("add", std::nullopt, i + 1, lines[i]));
    }
    file.insert("additions", integer(lines.size()));
    if (!lines.isEmpty()) {
        file.insert("hunks", MessagePackValue::fromArray({MessagePackValue::fromMap(
                                 {{"header", str(QString("@@ -0,0 +1,%1 @@").arg(lines.size()))},
                                  {"oldStart", integer(0)},
                                  {"oldLines", integer(0)},
                                  {"newStart", integer(1)},
                                  {"newLines", integer(lines.size())},
                                  {"lines", MessagePackValue::fromArray(hunkLines)}})}));
    }
}

} // namespace

struct TestWorkspaceHost::Review {
    QString error;
    QString branch;
    bool detached = false;
    QList<Map> files; // with hunks
};

TestWorkspaceHost::TestWorkspaceHost(TestRelayServer& server, QString root, QString sessionID)
    : m_root(QDir(root).canonicalPath()), m_sessionID(std::move(sessionID)) {
    server.on("session_directory_list", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        ++m_listingRequests;
        const MessagePackValue path = request.value("path");
        m_lastListedPath = path.asString() ? *path.asString() : QString();
        if (!answersListings || silent) {
            return;
        }
        Map reply = listing(m_lastListedPath);
        for (auto it = listingOverride.begin(); it != listingOverride.end(); ++it) {
            reply.insert(it.key(), it.value());
        }
        reply.insert("t", str("session_directory_result"));
        reply.insert("requestId", request.value("requestId"));
        reply.insert("sessionId", str(m_sessionID));
        connection.sendControl(reply);
    });
    server.on("review_repositories", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        ++repositoryRequests;
        if (!answersRepositories || legacy || silent) {
            return;
        }
        Map reply = repositoriesReply;
        if (reply.isEmpty() && isRepository()) {
            const Map entry = repositoryEntry();
            if (entry.contains("error")) {
                reply.insert("error", entry.value("error"));
            } else {
                reply.insert("repositories", MessagePackValue::fromArray({MessagePackValue::fromMap(entry)}));
            }
        }
        reply.insert("t", str("review_repositories_result"));
        reply.insert("requestId", request.value("requestId"));
        reply.insert("sessionId", str(m_sessionID));
        connection.sendControl(reply);
    });
    server.on("review_snapshot", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        snapshotRequests.append(request);
        if (silent) {
            return;
        }
        Map reply;
        if (snapshotAnswer) {
            reply = snapshotAnswer(request);
        } else if (isRepository()) {
            const MessagePackValue repository = request.value("repository");
            const MessagePackValue path = request.value("path");
            if (request.contains("repository") &&
                (!repository.asString() || *repository.asString() != m_root)) {
                reply.insert("error", str("Unknown repository"));
            } else {
                const Map snapshot = workingSnapshot(
                    path.asString() ? std::optional<QString>(*path.asString()) : std::nullopt);
                if (snapshot.contains("error")) {
                    reply.insert("error", snapshot.value("error"));
                } else {
                    reply.insert("snapshot", MessagePackValue::fromMap(snapshot));
                }
            }
        }
        if (reply.isEmpty()) {
            return;
        }
        reply.insert("t", str("review_snapshot_result"));
        reply.insert("requestId", request.value("requestId"));
        reply.insert("sessionId", str(m_sessionID));
        connection.sendControl(reply);
    });
    server.on("session_file_read", [this](TestRelayConnection& connection, const Map& request) {
        answerFileRead(connection, request);
    });
}

TestWorkspaceHost::Map TestWorkspaceHost::listing(const QString& path) const {
    const QString absolute = path == "." ? m_root : QDir::cleanPath(path);
    if (!isInside(absolute, m_root)) {
        return {{"path", str(path)}, {"error", str("Path is outside this session workspace")}};
    }
    const QFileInfo info(absolute);
    if (!info.isDir()) {
        return {{"path", str(path)}, {"error", str("Not a directory")}};
    }
    MessagePackValue::Array entries;
    const QDir dir(absolute);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                    QDir::DirsFirst | QDir::Name)) {
        entries.append(MessagePackValue::fromMap(
            {{"name", str(entry.fileName())}, {"directory", boolean(entry.isDir())}}));
    }
    return {{"path", str(path == "." ? m_root : path)},
            {"entries", MessagePackValue::fromArray(entries)},
            {"truncated", boolean(false)}};
}

// ---- file reads

std::optional<QString> TestWorkspaceHost::resolve(const QString& path) const {
    const QString absolute = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : m_root + u'/' + path);
    if (!isInside(absolute, m_root)) {
        return std::nullopt;
    }
    // A link inside the root may still lead out of it.
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    if (!canonical.isEmpty() && !isInside(canonical, m_root)) {
        return std::nullopt;
    }
    return absolute;
}

TestWorkspaceHost::Content TestWorkspaceHost::content(const QString& path, const QString& revision) {
    Content result;
    const std::optional<QString> absolute = resolve(path);
    if (!absolute) {
        result.error = "Path is outside this session workspace";
        return result;
    }
    const bool atHead = !revision.isEmpty() && !ignoreRevision;
    if (!atHead) {
        const QFileInfo info(*absolute);
        if (!info.exists()) {
            result.error = "No such file: " + path;
            return result;
        }
        if (info.isDir()) {
            result.error = "Is a directory: " + path;
            return result;
        }
        if (info.size() > maximumFileSize) {
            result.error = "File is larger than 20 MiB";
            return result;
        }
        const QString key = "working|" + *absolute + u'|' + fileStamp(*absolute);
        if (key == m_cacheKey) {
            return m_cache;
        }
        QFile file(*absolute);
        if (!file.open(QIODevice::ReadOnly)) {
            result.error = "Cannot read file: " + file.errorString();
            return result;
        }
        result.bytes = file.readAll();
        result.version =
            QString::fromLatin1(QCryptographicHash::hash(result.bytes, QCryptographicHash::Sha256).toHex());
        result.resolvedPath = *absolute;
        m_cacheKey = key;
        m_cache = result;
        return result;
    }

    if (revision != u"HEAD") {
        result.error = "Unknown revision: " + revision;
        return result;
    }
    const QString relative = QDir(m_root).relativeFilePath(*absolute);
    // The reflog grows with every commit or checkout, so it tells when HEAD may have moved.
    const QString key = "head|" + relative + u'|' + fileStamp(m_root + "/.git/HEAD") + u'|' +
                        fileStamp(m_root + "/.git/logs/HEAD");
    if (key == m_cacheKey) {
        return m_cache;
    }
    const GitRun id = relative == u"." || !isRepository()
                          ? GitRun{}
                          : runGit(m_root, {"rev-parse", "--verify", "-q", "HEAD:" + relative});
    if (!id.ok) {
        result.error = "Path is not in the last commit";
        return result;
    }
    const QString blob = QString::fromLatin1(id.output.trimmed());
    const GitRun bytes = runGit(m_root, {"cat-file", "blob", blob});
    if (!bytes.ok) {
        result.error = "Path is not a file in the last commit";
        return result;
    }
    if (bytes.output.size() > maximumFileSize) {
        result.error = "File is larger than 20 MiB";
        return result;
    }
    result.bytes = bytes.output;
    result.version = "HEAD:" + blob;
    result.resolvedPath = *absolute;
    m_cacheKey = key;
    m_cache = result;
    return result;
}

TestWorkspaceHost::Map TestWorkspaceHost::chunk(const Content& content, qint64 offset, qsizetype size) const {
    const QByteArray data = content.bytes.mid(offset, size);
    return {{"name", str(QFileInfo(content.resolvedPath).fileName())},
            {"size", integer(content.bytes.size())},
            {"version", str(content.version)},
            {"offset", integer(offset)},
            {"data", MessagePackValue::fromBinary(data)},
            {"eof", boolean(offset + data.size() == content.bytes.size())},
            {"path", str(content.resolvedPath)},
            {"rootPath", str(m_root)}};
}

void TestWorkspaceHost::answerFileRead(TestRelayConnection& connection, const Map& request) {
    m_connection = &connection;
    fileReadRequests.append(request);
    if (silent) {
        return;
    }
    if (legacy) {
        connection.sendControl({{"t", str("error")}, {"message", str("unknown message type")}});
        return;
    }
    const MessagePackValue pathValue = request.value("path");
    const MessagePackValue revisionValue = request.value("revision");
    const QString revision = revisionValue.asString() ? *revisionValue.asString() : QString();
    const std::optional<qint64> offset = request.value("offset").intValue();
    Map reply;
    bool more = false;
    if (!pathValue.asString() || pathValue.asString()->isEmpty()) {
        reply.insert("error", str("Missing path"));
    } else {
        const Content content = this->content(*pathValue.asString(), revision);
        if (!content.error.isEmpty()) {
            reply.insert("error", str(content.error));
        } else if (!offset || *offset < 0 || *offset > content.bytes.size()) {
            reply.insert("error", str("Offset is outside the file"));
        } else {
            reply = chunk(content, *offset, chunkSize);
            more = !*reply.value("eof").asBool();
        }
    }
    reply.insert("t", str("session_file_result"));
    reply.insert("requestId", request.value("requestId"));
    reply.insert("sessionId", str(m_sessionID));
    if (alterChunk) {
        alterChunk(reply);
    }
    connection.sendControl(reply);

    const bool atHead = !revision.isEmpty() && !ignoreRevision;
    if (changeBetweenChunks && more && *offset == 0 && !atHead) {
        QFile file(*resolve(*pathValue.asString()));
        if (file.open(QIODevice::Append)) {
            file.write("!");
        }
    }
}

bool TestWorkspaceHost::pushFile(const QString& path, const QString& requestId, qsizetype chunkSize) {
    const Content content = this->content(path, {});
    if (!m_connection || !content.error.isEmpty() || chunkSize <= 0) {
        return false;
    }
    qint64 offset = 0;
    do {
        Map reply = chunk(content, offset, chunkSize);
        offset += reply.value("data").asBinary()->size();
        reply.insert("t", str("session_file_result"));
        reply.insert("requestId", str(requestId));
        reply.insert("sessionId", str(m_sessionID));
        m_connection->sendControl(reply);
    } while (offset < content.bytes.size());
    return true;
}

// ---- review

bool TestWorkspaceHost::isRepository() const {
    const GitRun top = runGit(m_root, {"rev-parse", "--show-toplevel"});
    return top.ok && QDir(QString::fromUtf8(top.output.trimmed())).canonicalPath() == m_root;
}

TestWorkspaceHost::Review TestWorkspaceHost::review() {
    Review review;
    const GitRun branch = runGit(m_root, {"symbolic-ref", "--short", "-q", "HEAD"});
    if (branch.ok) {
        review.branch = QString::fromUtf8(branch.output.trimmed());
    } else {
        review.detached = true;
        review.branch = QString::fromUtf8(runGit(m_root, {"rev-parse", "--short", "HEAD"}).output.trimmed());
    }
    const GitRun status = runGit(m_root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    const GitRun numstat =
        runGit(m_root, {"diff", "HEAD", "-M", "--numstat", "-z", "--no-color", "--no-ext-diff"});
    const GitRun diff =
        runGit(m_root, {"-c", "core.quotePath=false", "diff", "HEAD", "-M", "--no-color", "--no-ext-diff"});
    for (const GitRun* run : {&status, &numstat, &diff}) {
        if (!run->ok) {
            review.error = run->errorText.trimmed();
            return review;
        }
    }
    const QHash<QString, Numstat> counts = parseNumstat(numstat.output);
    const QHash<QString, MessagePackValue::Array> hunks = parseDiff(diff.output);

    const QList<QByteArray> entries = fields(status.output);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QByteArray& entry = entries[i];
        if (entry.size() < 4) {
            continue;
        }
        const char x = entry[0], y = entry[1];
        const QString path = QString::fromUtf8(entry.mid(3));
        std::optional<QString> oldPath;
        if (x == 'R' || x == 'C') {
            oldPath = QString::fromUtf8(entries.value(++i));
        }
        QString kind;
        if (x == '?' && y == '?') {
            kind = "untracked";
        } else if (x == '!') {
            continue;
        } else if (x == 'A' && y == 'D') {
            continue; // added and removed again: nothing against HEAD
        } else if (x == 'D' || y == 'D') {
            kind = "deleted";
        } else if (x == 'R') {
            kind = "renamed";
        } else if (x == 'A' || x == 'C') {
            kind = "added";
        } else {
            kind = "modified";
        }
        Map file{{"path", str(path)}, {"status", str(kind)}};
        if (kind == u"renamed" && oldPath) {
            file.insert("oldPath", str(*oldPath));
        }
        if (kind == u"untracked") {
            describeUntracked(m_root + u'/' + path, file);
        } else {
            const Numstat stat = counts.value(path);
            file.insert("additions", integer(stat.additions));
            file.insert("deletions", integer(stat.deletions));
            if (stat.binary) {
                file.insert("binary", boolean(true));
            }
            if (hunks.contains(path)) {
                file.insert("hunks", MessagePackValue::fromArray(hunks.value(path)));
            }
        }
        review.files.append(file);
    }
    std::sort(review.files.begin(), review.files.end(), [](const Map& a, const Map& b) {
        return *a.value("path").asString() < *b.value("path").asString();
    });
    return review;
}

namespace {

// The fields a repository entry and a snapshot share.
void describe(TestWorkspaceHost::Map& map, const QString& root, const QString& branch, bool detached,
              const QList<TestWorkspaceHost::Map>& files, bool withHunks) {
    MessagePackValue::Array list;
    qint64 additions = 0, deletions = 0;
    for (TestWorkspaceHost::Map file : files) {
        additions += file.value("additions").intValue().value_or(0);
        deletions += file.value("deletions").intValue().value_or(0);
        if (!withHunks) {
            file.remove("hunks");
        }
        list.append(MessagePackValue::fromMap(file));
    }
    map.insert("repository", str(QFileInfo(root).fileName()));
    map.insert("repositoryPath", str(root));
    map.insert("branch", str(branch));
    map.insert("detached", boolean(detached));
    map.insert("files", MessagePackValue::fromArray(list));
    map.insert("changedFileCount", integer(files.size()));
    map.insert("additions", integer(additions));
    map.insert("deletions", integer(deletions));
    map.insert("truncated", boolean(false));
}

} // namespace

TestWorkspaceHost::Map TestWorkspaceHost::repositoryEntry() {
    if (!isRepository()) {
        return {};
    }
    const Review review = this->review();
    if (!review.error.isEmpty()) {
        return {{"error", str(review.error)}};
    }
    Map entry;
    describe(entry, m_root, review.branch, review.detached, review.files, false);
    entry.insert("current", boolean(true));
    MessagePackValue::Array touchedPaths;
    for (const QString& path : touched) {
        touchedPaths.append(str(path));
    }
    entry.insert("touched", MessagePackValue::fromArray(touchedPaths));
    entry.insert("touchedTruncated", boolean(false));
    return entry;
}

TestWorkspaceHost::Map TestWorkspaceHost::workingSnapshot(const std::optional<QString>& path) {
    if (!isRepository()) {
        return {};
    }
    const Review review = this->review();
    if (!review.error.isEmpty()) {
        return {{"error", str(review.error)}};
    }
    QList<Map> files;
    for (const Map& file : review.files) {
        if (!path || file.value("path") == str(*path)) {
            files.append(file);
        }
    }
    Map snapshot{{"mode", str("working")}, {"dirty", boolean(!review.files.isEmpty())}};
    describe(snapshot, m_root, review.branch, review.detached, files, true);
    return snapshot;
}

} // namespace vltest
