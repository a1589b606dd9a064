#include "navigator/SessionDirectory.h"

#include <QCollator>
#include <QHash>
#include <QLocale>
#include <QMap>

#include <algorithm>
#include <vector>

namespace vl {

namespace {

// White space and line breaks at both ends.
QString trimmed(const std::optional<QString>& text) {
    return text ? text->trimmed() : QString();
}

const QString otherGroupTitle = QStringLiteral("其他会话");

} // namespace

int SessionDirectory::Group::attention() const {
    return int(std::count_if(rows.begin(), rows.end(),
                             [](const Row& row) { return AgentRecord::needsAttention(row.agent.status); }));
}

int SessionDirectory::Group::working() const {
    return int(std::count_if(rows.begin(), rows.end(),
                             [](const Row& row) { return AgentRecord::isWorking(row.agent.status); }));
}

namespace {

// The Finder order: the locale's collation, case-insensitive, with runs of digits compared by
// their value (s2 before s10). Keys are made from case-folded text, as not every collation
// backend folds case in its keys.
QCollator& standardCollator() {
    static QCollator collator = [] {
        // The C locale compares code points; without a locale of its own the list takes the
        // common (untailored) collation, which English uses.
        QLocale locale;
        if (locale.language() == QLocale::C) {
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        }
        QCollator made(locale);
        made.setCaseSensitivity(Qt::CaseInsensitive);
        made.setNumericMode(true);
        return made;
    }();
    return collator;
}

// The sort key of a session id. Keys are kept from one list to the next (ids stay while their
// sessions live); the store is emptied when it grows past many Hosts' worth of sessions.
QCollatorSortKey idSortKey(const QString& id) {
    static QHash<QString, QCollatorSortKey> keys;
    if (const auto found = keys.constFind(id); found != keys.constEnd()) {
        return *found;
    }
    if (keys.size() >= 20000) {
        keys.clear();
    }
    return *keys.insert(id, standardCollator().sortKey(id.toCaseFolded()));
}

} // namespace

int SessionDirectory::standardCompare(const QString& a, const QString& b) {
    const int c = standardCollator().compare(a.toCaseFolded(), b.toCaseFolded());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

QString SessionDirectory::baseTitle(const AgentRecord& agent, const std::optional<QString>& workspace) {
    const QString name = trimmed(agent.name);
    if (!name.isEmpty() && (!workspace || name != *workspace)) {
        return name;
    }
    const QString program = trimmed(agent.agent);
    if (!program.isEmpty()) {
        if (program.toLower() != program) {
            return program;
        }
        return program.left(1).toUpper() + program.mid(1);
    }
    if (workspace) {
        return QStringLiteral("终端");
    }
    return agent.sessionId;
}

QString SessionDirectory::title(const AgentRecord& agent) {
    const QString workspace = trimmed(agent.workspace);
    return baseTitle(agent, workspace.isEmpty() ? std::nullopt : std::optional<QString>(workspace));
}

QString SessionDirectory::shortID(const AgentRecord& agent) {
    QString candidate = trimmed(agent.paneId);
    if (candidate.isEmpty()) {
        static const QString prefix = QStringLiteral("herdr:");
        if (!agent.sessionId.startsWith(prefix)) {
            return agent.sessionId.left(8);
        }
        candidate = agent.sessionId.mid(prefix.size());
    }
    const QStringList pieces = candidate.split(u':', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? candidate : pieces.last();
}

QString SessionDirectory::statusLabel(const QString& status) {
    static const QHash<QString, QString> labels = {
        {QStringLiteral("working"), QStringLiteral("工作中")},
        {QStringLiteral("running"), QStringLiteral("工作中")},
        {QStringLiteral("active"), QStringLiteral("工作中")},
        {QStringLiteral("waiting"), QStringLiteral("等待处理")},
        {QStringLiteral("blocked"), QStringLiteral("等待处理")},
        {QStringLiteral("approval"), QStringLiteral("等待批准")},
        {QStringLiteral("failed"), QStringLiteral("出错")},
        {QStringLiteral("error"), QStringLiteral("出错")},
        {QStringLiteral("done"), QStringLiteral("已完成")},
        {QStringLiteral("idle"), QStringLiteral("空闲")},
        {QStringLiteral("ready"), QStringLiteral("就绪")},
        {QStringLiteral("unknown"), QStringLiteral("状态未知")},
        {QString(), QStringLiteral("状态未知")},
    };
    const auto found = labels.constFind(status.toLower());
    return found != labels.constEnd() ? *found : status;
}

QList<SessionDirectory::Group> SessionDirectory::groups(const QList<AgentRecord>& agents) {
    QMap<QString, QList<AgentRecord>> byKey;
    for (const AgentRecord& agent : agents) {
        byKey[trimmed(agent.workspace)].append(agent);
    }
    QList<Group> result;
    for (auto it = byKey.begin(); it != byKey.end(); ++it) {
        // Each id's key is made once: a Host may list a thousand sessions, sorted on every change.
        struct Member {
            const AgentRecord* agent;
            QCollatorSortKey key;
        };
        std::vector<Member> members;
        members.reserve(size_t(it.value().size()));
        for (const AgentRecord& agent : it.value()) {
            members.push_back({&agent, idSortKey(agent.sessionId)});
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.key.compare(b.key) < 0; });
        const std::optional<QString> workspace =
            it.key().isEmpty() ? std::nullopt : std::optional<QString>(it.key());
        QList<Row> rows;
        rows.reserve(qsizetype(members.size()));
        QHash<QString, int> uses;
        for (const Member& member : members) {
            const AgentRecord& agent = *member.agent;
            const QString base = baseTitle(agent, workspace);
            ++uses[base];
            rows.append(Row{agent, base});
        }
        for (Row& row : rows) {
            if (uses.value(row.title) > 1) {
                row.title += QStringLiteral(" · ") + shortID(row.agent);
            }
        }
        result.append(Group{it.key(), it.key().isEmpty() ? otherGroupTitle : it.key(), rows});
    }
    std::sort(result.begin(), result.end(), [](const Group& a, const Group& b) {
        if (a.id.isEmpty() != b.id.isEmpty()) {
            return b.id.isEmpty();
        }
        if (const int c = standardCompare(a.title, b.title); c != 0) {
            return c < 0;
        }
        return a.id < b.id;
    });
    return result;
}

} // namespace vl
