#pragma once

#include "app/AgentRecord.h"

#include <QList>
#include <QString>

#include <optional>

namespace vl {

// Turns one Host's flat agent list into what the session navigator shows: agents grouped by
// workspace, with row titles that stay unique inside their group. Pure functions; nothing cached.
struct SessionDirectory {
    struct Row {
        AgentRecord agent;
        QString title;
        const QString& id() const { return agent.sessionId; }
        bool operator==(const Row&) const = default;
    };

    struct Group {
        QString id;
        QString title;
        QList<Row> rows;
        // Rows needing the user, and rows at work.
        int attention() const;
        int working() const;
        bool operator==(const Group&) const = default;
    };

    static QList<Group> groups(const QList<AgentRecord>& agents);
    // The title of one agent shown on its own.
    static QString title(const AgentRecord& agent);
    static QString baseTitle(const AgentRecord& agent, const std::optional<QString>& workspace);
    // Tells apart agents with equal titles.
    static QString shortID(const AgentRecord& agent);
    static QString statusLabel(const QString& status);
    // Finder order: the locale's collation, case-insensitive, runs of digits by their value. -1, 0 or 1.
    static int standardCompare(const QString& a, const QString& b);
};

} // namespace vl
