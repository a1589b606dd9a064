#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace vl {

class UserDefaults;

// Whether each session gets a window of its own or all of them share the session navigator
// ("session.windowMode").
class SessionWindowMode {
public:
    enum Case { standalone, navigator };

    static inline const QString defaultsKey = QStringLiteral("session.windowMode");
    // How many recently viewed sessions the navigator keeps connected.
    static constexpr int navigatorKeptConnected = 4;

    constexpr SessionWindowMode(Case value = standalone) : m_value(value) {}

    Case value() const { return m_value; }
    // "standalone" or "navigator".
    QString rawValue() const;
    // Exactly one of the raw values; nothing for any other text.
    static std::optional<SessionWindowMode> fromRaw(const QString& raw);
    // In the order standalone, navigator.
    static QList<SessionWindowMode> allCases();
    // The stored mode; an absent key or any other text is `standalone`.
    static SessionWindowMode load(const UserDefaults& defaults);

    // The explanation of the mode.
    QString detail() const;

    bool operator==(const SessionWindowMode&) const = default;

private:
    Case m_value;
};

} // namespace vl
