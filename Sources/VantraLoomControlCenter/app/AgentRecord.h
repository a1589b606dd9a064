#pragma once

#include "Shared/records/SessionInfo.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

namespace vl {

// One agent session, whatever listed it: a relay's or Host's session list, the agent context
// document of this computer, a Herdr pane or a session just created. Every agent list in the
// application is a list of these, shown in the order of prioritized().
struct AgentRecord {
    // The session's id on its Host; the record's identity.
    QString sessionId;
    // Where the session lives: "pty" (what a session list gives when the Host names none),
    // "herdr" for a Herdr pane, or another word of the Host's.
    QString source;
    std::optional<QString> name;
    std::optional<QString> workspace;
    std::optional<QString> paneId;
    std::optional<QString> agent;
    // A free word ("waiting", "working", "done", ...), compared lower-cased and untrimmed.
    QString status;
    std::optional<QString> preview;
    // Milliseconds since 1970.
    double lastSeenAt = 0;
    // Milliseconds since 1970; 0 when unknown.
    double statusChangedAt = 0;
    // False for a session that no longer exists; such records are never shown.
    bool present = true;
    // Milliseconds since 1970.
    std::optional<double> createdAt;

    const QString& id() const { return sessionId; }

    // Strict decoding of the JSON form, whose keys are the field names: a required key missing,
    // null or of the wrong type, or an optional key of the wrong type, throws AgentDecodingError.
    // Unknown keys are ignored; any number is accepted for the time fields.
    static AgentRecord fromJson(const QJsonValue& json);

    // A relay's or Host's session list as records, in display order, every one seen now.
    static QList<AgentRecord> remoteRecords(const QList<SessionInfo>& sessions);
    // The same with the time of the call given, in milliseconds since 1970.
    static QList<AgentRecord> remoteRecords(const QList<SessionInfo>& sessions, double nowMilliseconds);

    // The display order of every agent list: present records only, those that need attention
    // first, then working, then done, then the rest; within a rank the latest status change
    // first, then by display name (localized, case-insensitive); ties keep their input order.
    static QList<AgentRecord> prioritized(const QList<AgentRecord>& records);

    // The first of name, workspace and agent that is not blank, trimmed; else the session id.
    QString displayName() const;
    // The trimmed preview, or "No recent summary" when it is blank or absent.
    QString summary() const;

    // Lower-case statuses that need the user: "waiting", "approval", "blocked", "failed", "error".
    static const QSet<QString>& attentionStatuses();
    // Lower-case statuses of an agent at work: "working", "running", "active".
    static const QSet<QString>& workingStatuses();

    // Whether this status (lower-cased, untrimmed) is in attentionStatuses().
    static bool needsAttention(const QString& status);
    // Whether this status (lower-cased, untrimmed) is in workingStatuses().
    static bool isWorking(const QString& status);

    bool operator==(const AgentRecord&) const = default;
    // Equal in every field but lastSeenAt, which each refresh stamps anew and nothing shows.
    bool sameButSeen(const AgentRecord& other) const;

private:
    // 0 attention, 1 working, 2 done, 3 anything else.
    static int priority(const QString& status);
};

} // namespace vl
