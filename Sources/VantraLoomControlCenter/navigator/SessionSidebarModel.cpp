#include "navigator/SessionSidebarModel.h"

#include "navigator/ListSync.h"
#include "navigator/SessionNavigatorWindow.h"

namespace vl {

namespace {

// A row read out whole: its title, then its second line.
QString accessibleRow(const SessionDirectory::Row& row) {
    return row.title + QStringLiteral(", ") + SessionNavigatorSidebar::secondLine(row.agent);
}

} // namespace

SessionSidebarModel::SessionSidebarModel(QObject* parent) : QAbstractItemModel(parent) {}

void SessionSidebarModel::reindex() {
    m_rowOfSerial.clear();
    for (int i = 0; i < m_serials.size(); ++i) {
        m_rowOfSerial.insert(m_serials[i], i);
    }
}

int SessionSidebarModel::groupRowOf(const QModelIndex& child) const {
    return m_rowOfSerial.value(child.internalId(), -1);
}

void SessionSidebarModel::setGroups(const QList<SessionDirectory::Group>& groups) {
    // Indexes of the step under way, between a begin and its end.
    qsizetype insertedAt = -1;
    qsizetype removedFirst = -1, removedLast = -1;
    qsizetype movedFrom = -1, movedTo = -1;
    ListSync<SessionDirectory::Group, QString> sync;
    sync.keyOf = [](const SessionDirectory::Group& group) { return group.id; };
    sync.beginRemove = [&](qsizetype first, qsizetype last) {
        // Rows go before their group, so nothing keeps an index into a group that left.
        for (qsizetype i = first; i <= last; ++i) {
            if (!m_groups[i].rows.isEmpty()) {
                beginRemoveRows(index(int(i), 0), 0, int(m_groups[i].rows.size()) - 1);
                m_groups[i].rows.clear();
                endRemoveRows();
            }
        }
        removedFirst = first;
        removedLast = last;
        beginRemoveRows({}, int(first), int(last));
    };
    sync.endRemove = [&] {
        m_serials.remove(removedFirst, removedLast - removedFirst + 1);
        reindex();
        endRemoveRows();
    };
    sync.beginInsert = [&](qsizetype row) {
        insertedAt = row;
        beginInsertRows({}, int(row), int(row));
    };
    sync.endInsert = [&] {
        m_serials.insert(insertedAt, m_nextSerial++);
        reindex();
        endInsertRows();
    };
    sync.beginMove = [&](qsizetype from, qsizetype to) {
        movedFrom = from;
        movedTo = to;
        beginMoveRows({}, int(from), int(from), {}, int(to));
    };
    sync.endMove = [&] {
        m_serials.move(movedFrom, movedTo);
        reindex();
        endMoveRows();
    };
    sync.update = [this](qsizetype row, const SessionDirectory::Group& wanted) {
        SessionDirectory::Group& group = m_groups[row];
        const bool headerChanged = group.title != wanted.title || group.attention() != wanted.attention() ||
                                   group.working() != wanted.working();
        group.title = wanted.title;
        syncRows(int(row), wanted.rows);
        // The header shows the title and the counts of its rows.
        if (headerChanged) {
            const QModelIndex header = index(int(row), 0);
            emit dataChanged(header, header);
        }
    };
    sync.apply(m_groups, groups);
}

void SessionSidebarModel::syncRows(int groupRow, const QList<SessionDirectory::Row>& rows) {
    const QModelIndex parent = index(groupRow, 0);
    ListSync<SessionDirectory::Row, QString> sync;
    sync.keyOf = [](const SessionDirectory::Row& row) { return row.id(); };
    sync.same = [](const SessionDirectory::Row& a, const SessionDirectory::Row& b) {
        return a.title == b.title && a.agent.sameButSeen(b.agent);
    };
    sync.beginRemove = [&](qsizetype first, qsizetype last) {
        beginRemoveRows(parent, int(first), int(last));
    };
    sync.endRemove = [this] { endRemoveRows(); };
    sync.beginInsert = [&](qsizetype row) { beginInsertRows(parent, int(row), int(row)); };
    sync.endInsert = [this] { endInsertRows(); };
    sync.beginMove = [&](qsizetype from, qsizetype to) {
        beginMoveRows(parent, int(from), int(from), parent, int(to));
    };
    sync.endMove = [this] { endMoveRows(); };
    sync.update = [&](qsizetype row, const SessionDirectory::Row& wanted) {
        m_groups[groupRow].rows[row] = wanted;
        const QModelIndex changed = index(int(row), 0, parent);
        emit dataChanged(changed, changed);
    };
    sync.apply(m_groups[groupRow].rows, rows);
}

const SessionDirectory::Group* SessionSidebarModel::group(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() != 0 || index.row() >= m_groups.size()) {
        return nullptr;
    }
    return &m_groups[index.row()];
}

const SessionDirectory::Row* SessionSidebarModel::row(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() == 0) {
        return nullptr;
    }
    const int groupRow = groupRowOf(index);
    if (groupRow < 0 || index.row() >= m_groups[groupRow].rows.size()) {
        return nullptr;
    }
    return &m_groups[groupRow].rows[index.row()];
}

QModelIndex SessionSidebarModel::indexOfRow(const QString& id) const {
    for (int g = 0; g < m_groups.size(); ++g) {
        const QList<SessionDirectory::Row>& rows = m_groups[g].rows;
        for (int r = 0; r < rows.size(); ++r) {
            if (rows[r].id() == id) {
                return createIndex(r, 0, m_serials[g]);
            }
        }
    }
    return {};
}

QModelIndex SessionSidebarModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) {
        return {};
    }
    if (!parent.isValid()) {
        return row < m_groups.size() ? createIndex(row, 0, quintptr(0)) : QModelIndex();
    }
    if (parent.internalId() != 0 || parent.row() >= m_groups.size() ||
        row >= m_groups[parent.row()].rows.size()) {
        return {};
    }
    return createIndex(row, 0, m_serials[parent.row()]);
}

QModelIndex SessionSidebarModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0) {
        return {};
    }
    const int groupRow = groupRowOf(child);
    return groupRow < 0 ? QModelIndex() : createIndex(groupRow, 0, quintptr(0));
}

int SessionSidebarModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        return int(m_groups.size());
    }
    if (const SessionDirectory::Group* found = group(parent)) {
        return int(found->rows.size());
    }
    return 0;
}

int SessionSidebarModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant SessionSidebarModel::data(const QModelIndex& index, int role) const {
    if (const SessionDirectory::Group* found = group(index)) {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return found->title;
        case IdRole:
            return found->id;
        case GroupRole:
            return true;
        default:
            return {};
        }
    }
    if (const SessionDirectory::Row* found = row(index)) {
        switch (role) {
        case Qt::DisplayRole:
            return found->title;
        case Qt::AccessibleTextRole:
            return accessibleRow(*found);
        case IdRole:
            return found->id();
        case GroupRole:
            return false;
        default:
            return {};
        }
    }
    return {};
}

Qt::ItemFlags SessionSidebarModel::flags(const QModelIndex& index) const {
    if (row(index)) {
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    }
    return group(index) ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

} // namespace vl
