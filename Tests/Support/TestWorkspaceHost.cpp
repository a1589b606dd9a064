#include "Support/TestWorkspaceHost.h"

#include <QDir>
#include <QFileInfo>

namespace vltest {

using vl::MessagePackValue;

TestWorkspaceHost::TestWorkspaceHost(TestRelayServer& server, QString root, QString sessionID)
    : m_root(QDir(root).canonicalPath()), m_sessionID(std::move(sessionID)) {
    server.on("session_directory_list", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        ++m_listingRequests;
        const MessagePackValue path = request.value("path");
        m_lastListedPath = path.asString() ? *path.asString() : QString();
        if (!answersListings) {
            return;
        }
        Map reply = listing(m_lastListedPath);
        for (auto it = listingOverride.begin(); it != listingOverride.end(); ++it) {
            reply.insert(it.key(), it.value());
        }
        reply.insert("t", TestRelayServer::str("session_directory_result"));
        reply.insert("requestId", request.value("requestId"));
        reply.insert("sessionId", TestRelayServer::str(m_sessionID));
        connection.sendControl(reply);
    });
    server.on("review_repositories", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        ++repositoryRequests;
        if (!answersRepositories) {
            return;
        }
        Map reply = repositoriesReply;
        reply.insert("t", TestRelayServer::str("review_repositories_result"));
        reply.insert("requestId", request.value("requestId"));
        reply.insert("sessionId", TestRelayServer::str(m_sessionID));
        connection.sendControl(reply);
    });
    server.on("review_snapshot", [this](TestRelayConnection& connection, const Map& request) {
        m_connection = &connection;
        snapshotRequests.append(request);
        Map reply = snapshotAnswer ? snapshotAnswer(request) : Map();
        if (reply.isEmpty()) {
            return;
        }
        reply.insert("t", TestRelayServer::str("review_snapshot_result"));
        reply.insert("requestId", request.value("requestId"));
        reply.insert("sessionId", TestRelayServer::str(m_sessionID));
        connection.sendControl(reply);
    });
}

TestWorkspaceHost::Map TestWorkspaceHost::listing(const QString& path) const {
    const QString absolute = path == "." ? m_root : QDir::cleanPath(path);
    if (absolute != m_root && !absolute.startsWith(m_root + '/')) {
        return {{"path", TestRelayServer::str(path)},
                {"error", TestRelayServer::str("Path is outside this session workspace")}};
    }
    const QFileInfo info(absolute);
    if (!info.isDir()) {
        return {{"path", TestRelayServer::str(path)}, {"error", TestRelayServer::str("Not a directory")}};
    }
    MessagePackValue::Array entries;
    const QDir dir(absolute);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                    QDir::DirsFirst | QDir::Name)) {
        entries.append(MessagePackValue::fromMap({{"name", TestRelayServer::str(entry.fileName())},
                                                  {"directory", TestRelayServer::boolean(entry.isDir())}}));
    }
    return {{"path", TestRelayServer::str(path == "." ? m_root : path)},
            {"entries", MessagePackValue::fromArray(entries)},
            {"truncated", TestRelayServer::boolean(false)}};
}

} // namespace vltest
