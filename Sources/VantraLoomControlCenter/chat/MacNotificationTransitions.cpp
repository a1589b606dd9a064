#include "chat/MacNotificationTransitions.h"

namespace vl {

QList<AgentRecord> MacNotificationTransitions::changes(const QList<AgentRecord>& agents,
                                                       const QString& scope) {
    QMap<QString, QString> current;
    for (const AgentRecord& agent : agents) {
        current.insert(agent.sessionId, agent.status.toLower());
    }
    const auto old = previous.constFind(scope);
    const bool first = old == previous.constEnd();
    const QMap<QString, QString> before = first ? QMap<QString, QString>() : *old;
    previous.insert(scope, current);
    if (first) {
        return {};
    }
    QList<AgentRecord> result;
    for (const AgentRecord& agent : agents) {
        const QString status = agent.status.toLower();
        const auto seen = before.constFind(agent.sessionId);
        if (seen != before.constEnd() && *seen == status) {
            continue;
        }
        if (AgentRecord::attentionStatuses().contains(status) || status == QLatin1String("done")) {
            result.append(agent);
        }
    }
    return result;
}

} // namespace vl
