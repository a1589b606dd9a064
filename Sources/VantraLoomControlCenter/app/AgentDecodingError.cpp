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

} // namespace vl
