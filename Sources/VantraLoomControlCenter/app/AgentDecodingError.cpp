#include "app/AgentDecodingError.h"

namespace vl {

namespace {

QString descriptionOf(AgentDecodingError::Kind kind) {
    switch (kind) {
    case AgentDecodingError::Kind::keyNotFound:
    case AgentDecodingError::Kind::valueNotFound:
        return QStringLiteral("The data couldn’t be read because it is missing.");
    case AgentDecodingError::Kind::typeMismatch:
    case AgentDecodingError::Kind::dataCorrupted:
        break;
    }
    return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
}

} // namespace

AgentDecodingError::AgentDecodingError(Kind kind, QString codingPath)
    : Error(descriptionOf(kind)), m_kind(kind), m_codingPath(std::move(codingPath)) {}

QJsonValue AgentDecodingError::required(const QJsonObject& object, const QString& key) {
    const auto found = object.constFind(key);
    if (found == object.constEnd())
        throw AgentDecodingError(Kind::keyNotFound, key);
    if (found->isNull())
        throw AgentDecodingError(Kind::valueNotFound, key);
    return *found;
}

} // namespace vl
