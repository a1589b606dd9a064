#include "app/AgentRecord.h"

#include "app/AgentDecodingError.h"

#include <QCollator>
#include <QDateTime>
#include <QJsonValue>
#include <algorithm>

namespace vl {

namespace {

using Kind = AgentDecodingError::Kind;

QString requiredString(const QJsonObject& object, const QString& key) {
    const QJsonValue value = AgentDecodingError::required(object, key);
    if (!value.isString())
        throw AgentDecodingError(Kind::typeMismatch, key);
    return value.toString();
}

double requiredNumber(const QJsonObject& object, const QString& key) {
    const QJsonValue value = AgentDecodingError::required(object, key);
    if (!value.isDouble())
        throw AgentDecodingError(Kind::typeMismatch, key);
    return value.toDouble();
}

bool requiredBool(const QJsonObject& object, const QString& key) {
    const QJsonValue value = AgentDecodingError::required(object, key);
    if (!value.isBool())
        throw AgentDecodingError(Kind::typeMismatch, key);
    return value.toBool();
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw AgentDecodingError(Kind::typeMismatch, key);
    return value.toString();
}

std::optional<double> optionalNumber(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        throw AgentDecodingError(Kind::typeMismatch, key);
    return value.toDouble();
}

std::optional<QString> nonBlank(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

AgentRecord AgentRecord::fromJson(const QJsonValue& json) {
    if (!json.isObject())
        throw AgentDecodingError(json.isNull() ? Kind::valueNotFound : Kind::typeMismatch, QString());
    const QJsonObject object = json.toObject();
    AgentRecord record;
    record.sessionId = requiredString(object, QStringLiteral("sessionId"));
    record.source = requiredString(object, QStringLiteral("source"));
    record.name = optionalString(object, QStringLiteral("name"));
    record.workspace = optionalString(object, QStringLiteral("workspace"));
    record.paneId = optionalString(object, QStringLiteral("paneId"));
    record.agent = optionalString(object, QStringLiteral("agent"));
    record.status = requiredString(object, QStringLiteral("status"));
    record.preview = optionalString(object, QStringLiteral("preview"));
    record.lastSeenAt = requiredNumber(object, QStringLiteral("lastSeenAt"));
    record.statusChangedAt = requiredNumber(object, QStringLiteral("statusChangedAt"));
    record.present = requiredBool(object, QStringLiteral("present"));
    record.createdAt = optionalNumber(object, QStringLiteral("createdAt"));
    return record;
}

QList<AgentRecord> AgentRecord::remoteRecords(const QList<SessionInfo>& sessions) {
    return remoteRecords(sessions, double(QDateTime::currentMSecsSinceEpoch()));
}

QList<AgentRecord> AgentRecord::remoteRecords(const QList<SessionInfo>& sessions, double nowMilliseconds) {
    QList<AgentRecord> records;
    records.reserve(sessions.size());
    for (const SessionInfo& session : sessions) {
        AgentRecord record;
        record.sessionId = session.sessionID;
        record.source = session.source;
        record.name = session.name ? session.name : std::optional<QString>(session.command);
        record.workspace = session.workspace;
        record.paneId = session.paneID;
        record.agent = session.agent;
        record.status = session.status.value_or(QStringLiteral("ready"));
        record.preview = session.preview;
        record.lastSeenAt = nowMilliseconds;
        record.statusChangedAt = session.completedAtMilliseconds.value_or(0);
        record.present = true;
        if (session.createdAtMilliseconds > 0)
            record.createdAt = session.createdAtMilliseconds;
        records.append(std::move(record));
    }
    return prioritized(records);
}

QList<AgentRecord> AgentRecord::prioritized(const QList<AgentRecord>& records) {
    // Each key is computed once: a list of a thousand sessions is sorted on every tick. Names are
    // compared through collation keys, which compare as plain bytes; not every collation backend
    // folds case in its keys, so the names are folded first.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    struct Entry {
        const AgentRecord* record;
        int priority;
        QCollatorSortKey nameKey;
    };
    std::vector<Entry> entries;
    entries.reserve(records.size());
    for (const AgentRecord& record : records) {
        if (record.present)
            entries.push_back(
                {&record, priority(record.status), collator.sortKey(record.displayName().toCaseFolded())});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        if (a.record->statusChangedAt != b.record->statusChangedAt)
            return a.record->statusChangedAt > b.record->statusChangedAt;
        return a.nameKey.compare(b.nameKey) < 0;
    });
    QList<AgentRecord> sorted;
    sorted.reserve(qsizetype(entries.size()));
    for (const Entry& entry : entries)
        sorted.append(*entry.record);
    return sorted;
}

bool AgentRecord::sameButSeen(const AgentRecord& other) const {
    return sessionId == other.sessionId && source == other.source && name == other.name &&
           workspace == other.workspace && paneId == other.paneId && agent == other.agent &&
           status == other.status && preview == other.preview && statusChangedAt == other.statusChangedAt &&
           present == other.present && createdAt == other.createdAt;
}

QString AgentRecord::displayName() const {
    for (const std::optional<QString>* candidate : {&name, &workspace, &agent}) {
        if (std::optional<QString> text = nonBlank(*candidate))
            return *text;
    }
    return sessionId;
}

QString AgentRecord::summary() const {
    if (std::optional<QString> text = nonBlank(preview))
        return *text;
    return QStringLiteral("No recent summary");
}

const QSet<QString>& AgentRecord::attentionStatuses() {
    static const QSet<QString> statuses{QStringLiteral("waiting"), QStringLiteral("approval"),
                                        QStringLiteral("blocked"), QStringLiteral("failed"),
                                        QStringLiteral("error")};
    return statuses;
}

const QSet<QString>& AgentRecord::workingStatuses() {
    static const QSet<QString> statuses{QStringLiteral("working"), QStringLiteral("running"),
                                        QStringLiteral("active")};
    return statuses;
}

bool AgentRecord::needsAttention(const QString& status) {
    return attentionStatuses().contains(status.toLower());
}

bool AgentRecord::isWorking(const QString& status) {
    return workingStatuses().contains(status.toLower());
}

int AgentRecord::priority(const QString& status) {
    const QString lowered = status.toLower();
    if (attentionStatuses().contains(lowered))
        return 0;
    if (workingStatuses().contains(lowered))
        return 1;
    if (lowered == QLatin1String("done"))
        return 2;
    return 3;
}

} // namespace vl
