#include "Shared/client/ConnectionState.h"

namespace vl {

QString ConnectionState::debugDescription() const {
    switch (m_kind) {
    case Kind::failed:
        return QStringLiteral("failed(") + m_failureText + u')';
    case Kind::connecting:
        return QStringLiteral("connecting");
    case Kind::authenticating:
        return QStringLiteral("authenticating");
    case Kind::connected:
        return QStringLiteral("connected");
    case Kind::disconnected:
        return QStringLiteral("disconnected");
    }
    return {};
}

} // namespace vl
