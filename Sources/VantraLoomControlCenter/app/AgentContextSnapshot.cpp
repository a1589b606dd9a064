#include "app/AgentContextSnapshot.h"

#include "app/AgentDecodingError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace vl {

using Kind = AgentDecodingError::Kind;

AgentContextSnapshot AgentContextSnapshot::fromJson(const QByteArray& document) {
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError)
        throw AgentDecodingError(Kind::dataCorrupted, QString());
    if (!parsed.isObject())
        throw AgentDecodingError(Kind::typeMismatch, QString());
    return fromJson(QJsonValue(parsed.object()));
}

AgentContextSnapshot AgentContextSnapshot::fromJson(const QJsonValue& json) {
    if (!json.isObject())
        throw AgentDecodingError(Kind::typeMismatch, QString());
    const QJsonObject object = json.toObject();
    const QJsonValue generatedAt = AgentDecodingError::required(object, QStringLiteral("generatedAt"));
    if (!generatedAt.isDouble())
        throw AgentDecodingError(Kind::typeMismatch, QStringLiteral("generatedAt"));
    const QJsonValue records = AgentDecodingError::required(object, QStringLiteral("records"));
    if (!records.isArray())
        throw AgentDecodingError(Kind::typeMismatch, QStringLiteral("records"));

    AgentContextSnapshot snapshot;
    snapshot.generatedAt = generatedAt.toDouble();
    const QJsonArray array = records.toArray();
    snapshot.records.reserve(array.size());
    for (qsizetype index = 0; index < array.size(); ++index) {
        try {
            snapshot.records.append(AgentRecord::fromJson(array.at(index)));
        } catch (const AgentDecodingError& failure) {
            const QString path = QStringLiteral("records[%1]").arg(index);
            throw AgentDecodingError(failure.kind(), failure.codingPath().isEmpty()
                                                         ? path
                                                         : path + QLatin1Char('.') + failure.codingPath());
        }
    }
    return snapshot;
}

} // namespace vl
