#pragma once

#include "app/AgentRecord.h"

#include <QAbstractListModel>

namespace vl {

// The main window's agent list as an item model: one row per agent, in the model's order,
// identified by its session id. A new list changes only the rows that differ (moved, inserted,
// removed or updated in place), so the view keeps its place and its rows.
class AgentListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        // The whole AgentRecord.
        AgentRole = Qt::UserRole + 1,
    };

    explicit AgentListModel(QObject* parent = nullptr);

    void setAgents(const QList<AgentRecord>& agents);
    const QList<AgentRecord>& agents() const { return m_agents; }
    const AgentRecord& agent(int row) const { return m_agents.at(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<AgentRecord> m_agents;
};

} // namespace vl

Q_DECLARE_METATYPE(vl::AgentRecord)
