#pragma once

#include <QString>
#include <optional>

namespace vl {

class UserDefaults;

// The user's choice of surface for a session ("session.defaultUI") and the rule that decides
// whether a session opens on its chat surface.
class SessionUIPreference {
public:
    // `automatic` is the case whose raw value is "auto" (a C++ keyword).
    enum Case { automatic, chat, terminal };

    static inline const QString defaultsKey = QStringLiteral("session.defaultUI");

    constexpr SessionUIPreference(Case value = automatic) : m_value(value) {}

    Case value() const { return m_value; }
    // "auto", "chat" or "terminal".
    QString rawValue() const;
    // Exactly one of the three raw values, letter case included; nothing otherwise.
    static std::optional<SessionUIPreference> fromRaw(const QString& raw);

    // The stored preference; an absent key or any other text is `automatic`.
    static SessionUIPreference load(const UserDefaults& defaults);

    // Chat or terminal as chosen; `automatic` opens Herdr panes (source "herdr", or a session id
    // starting "herdr:") in chat. Without a session id never in chat.
    bool startsInChat(const std::optional<QString>& sessionID, const QString& source) const;

    bool operator==(const SessionUIPreference&) const = default;

private:
    Case m_value;
};

} // namespace vl
