#include "Shared/profile/ConnectionMode.h"

namespace vl {

QString rawValue(ConnectionMode mode) {
    switch (mode) {
    case ConnectionMode::relay:
        return QStringLiteral("relay");
    case ConnectionMode::direct:
        return QStringLiteral("direct");
    }
    return QString();
}

std::optional<ConnectionMode> connectionModeFromRaw(const QString& raw) {
    if (raw == QLatin1String("relay")) {
        return ConnectionMode::relay;
    }
    if (raw == QLatin1String("direct")) {
        return ConnectionMode::direct;
    }
    return std::nullopt;
}

} // namespace vl
