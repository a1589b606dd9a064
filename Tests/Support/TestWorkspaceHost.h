#pragma once

#include "Support/TestRelayServer.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <optional>

namespace vltest {

// The workspace side of a Host, on a TestRelayServer: it lists the folders of a real directory the
// test made; repository lists and review snapshots are scripted by the test. Listings:
// test made ("session_directory_list"). "." answers with the absolute root path; paths are taken
// only at or below the root. A test silences it, or replaces the next answers' fields.
class TestWorkspaceHost : public QObject {
public:
    using Map = vl::MessagePackValue::Map;

    TestWorkspaceHost(TestRelayServer& server, QString root, QString sessionID);

    // Listing requests go unanswered while false.
    bool answersListings = true;
    // Fields that replace those of every listing answer ("requestId" and "sessionId" stay).
    Map listingOverride;

    // Repository-list requests: answered with these fields unless silent (an older Host).
    bool answersRepositories = true;
    Map repositoriesReply;
    // Snapshot requests: answered with what this makes of the request, unless it is empty.
    std::function<Map(const Map& request)> snapshotAnswer;
    QList<Map> snapshotRequests;
    int repositoryRequests = 0;

    int listingRequests() const { return m_listingRequests; }
    QString lastListedPath() const { return m_lastListedPath; }
    TestRelayConnection* connection() const { return m_connection; }

private:
    Map listing(const QString& path) const;

    QString m_root;
    QString m_sessionID;
    int m_listingRequests = 0;
    QString m_lastListedPath;
    QPointer<TestRelayConnection> m_connection;
};

} // namespace vltest
