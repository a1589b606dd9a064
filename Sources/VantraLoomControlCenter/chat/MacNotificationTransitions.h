#pragma once

#include "app/AgentRecord.h"

#include <QList>
#include <QMap>
#include <QString>

namespace vl {

// Per scope (a profile's upper-case UUID text, or "local"), the status last seen of every agent
// session, which turns each new agent list into the agents worth a notification: those that
// newly need attention and those that have just finished.
struct MacNotificationTransitions {
    // Scope → session id → lower-cased status of the last list of that scope. The owner removes
    // a scope when it stops watching it; its next list then counts as a first list again.
    QMap<QString, QMap<QString, QString>> previous;

    // Remembers `agents` as the scope's list and returns, in the given order and as given, the
    // agents whose status changed (or who are new) to an attention status or "done". The first
    // list of a scope returns nothing.
    QList<AgentRecord> changes(const QList<AgentRecord>& agents, const QString& scope);

    bool operator==(const MacNotificationTransitions&) const = default;
};

} // namespace vl
