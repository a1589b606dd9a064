#include "navigator/AgentListModel.h"

#include "navigator/ListSync.h"

namespace vl {

AgentListModel::AgentListModel(QObject* parent) : QAbstractListModel(parent) {}

void AgentListModel::setAgents(const QList<AgentRecord>& agents) {
    ListSync<AgentRecord, QString> sync;
    sync.keyOf = [](const AgentRecord& agent) { return agent.sessionId; };
    sync.same = [](const AgentRecord& a, const AgentRecord& b) { return a.sameButSeen(b); };
    sync.beginRemove = [this](qsizetype first, qsizetype last) {
        beginRemoveRows({}, int(first), int(last));
    };
    sync.endRemove = [this] { endRemoveRows(); };
    sync.beginInsert = [this](qsizetype row) { beginInsertRows({}, int(row), int(row)); };
    sync.endInsert = [this] { endInsertRows(); };
    sync.beginMove = [this](qsizetype from, qsizetype to) {
        beginMoveRows({}, int(from), int(from), {}, int(to));
    };
    sync.endMove = [this] { endMoveRows(); };
    sync.update = [this](qsizetype row, const AgentRecord& wanted) {
        m_agents[row] = wanted;
        const QModelIndex changed = index(int(row));
        emit dataChanged(changed, changed);
    };
    sync.apply(m_agents, agents);
}

int AgentListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_agents.size());
}

QVariant AgentListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_agents.size()) {
        return {};
    }
    const AgentRecord& agent = m_agents.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return agent.displayName();
    case Qt::AccessibleTextRole:
        return agent.displayName() + QStringLiteral(", ") + agent.status.toUpper() + QStringLiteral(", ") +
               agent.summary();
    case AgentRole:
        return QVariant::fromValue(agent);
    default:
        return {};
    }
}

} // namespace vl
