#pragma once

#include "navigator/SessionDirectory.h"

#include <QAbstractItemModel>
#include <QHash>

namespace vl {

// The navigator's grouped session list as a two-level item model: the groups at the top, their
// rows under them. A new list of groups changes only what differs (groups and rows moved,
// inserted, removed or updated in place, each by its id), so the sidebar keeps its place.
class SessionSidebarModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role {
        // The group's id or the row's session id.
        IdRole = Qt::UserRole + 1,
        // True for a group.
        GroupRole,
    };

    explicit SessionSidebarModel(QObject* parent = nullptr);

    void setGroups(const QList<SessionDirectory::Group>& groups);
    const QList<SessionDirectory::Group>& groups() const { return m_groups; }

    // The group of a top-level index, the row of a child index; nullptr otherwise.
    const SessionDirectory::Group* group(const QModelIndex& index) const;
    const SessionDirectory::Row* row(const QModelIndex& index) const;
    // The index of the row with this session id; invalid when none.
    QModelIndex indexOfRow(const QString& id) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void syncRows(int groupRow, const QList<SessionDirectory::Row>& rows);
    void reindex();
    // The group row of a child index, -1 when its group is gone.
    int groupRowOf(const QModelIndex& child) const;

    QList<SessionDirectory::Group> m_groups;
    // A number per group that stays with it when groups around it come and go: the parent of a
    // child index, so indexes of rows survive a group's move.
    QList<quintptr> m_serials;
    QHash<quintptr, int> m_rowOfSerial;
    quintptr m_nextSerial = 1;
};

} // namespace vl
