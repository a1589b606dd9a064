#include "chat/SessionUIPreference.h"

#include "platform/UserDefaults.h"

namespace vl {

QString SessionUIPreference::rawValue() const {
    switch (m_value) {
    case chat:
        return QStringLiteral("chat");
    case terminal:
        return QStringLiteral("terminal");
    case automatic:
        break;
    }
    return QStringLiteral("auto");
}

std::optional<SessionUIPreference> SessionUIPreference::fromRaw(const QString& raw) {
    for (const Case value : {automatic, chat, terminal}) {
        if (SessionUIPreference(value).rawValue() == raw) {
            return SessionUIPreference(value);
        }
    }
    return std::nullopt;
}

SessionUIPreference SessionUIPreference::load(const UserDefaults& defaults) {
    return fromRaw(defaults.stringValue(defaultsKey)).value_or(automatic);
}

bool SessionUIPreference::startsInChat(const std::optional<QString>& sessionID, const QString& source) const {
    if (!sessionID) {
        return false;
    }
    switch (m_value) {
    case chat:
        return true;
    case terminal:
        return false;
    case automatic:
        break;
    }
    return source == QLatin1String("herdr") || sessionID->startsWith(QLatin1String("herdr:"));
}

} // namespace vl
