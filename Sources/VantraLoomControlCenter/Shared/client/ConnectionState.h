#pragma once

#include <QString>

namespace vl {

// What a relay client reports to its listener about its connection.
class ConnectionState {
public:
    // In the order of the cases; only `failed` carries a value (the failure text).
    enum class Kind { failed, connecting, authenticating, connected, disconnected };

    static ConnectionState failed(QString text) { return ConnectionState(Kind::failed, std::move(text)); }
    static ConnectionState connecting() { return ConnectionState(Kind::connecting); }
    static ConnectionState authenticating() { return ConnectionState(Kind::authenticating); }
    static ConnectionState connected() { return ConnectionState(Kind::connected); }
    static ConnectionState disconnected() { return ConnectionState(Kind::disconnected); }

    Kind kind() const { return m_kind; }
    bool isFailed() const { return m_kind == Kind::failed; }
    // The failure text of a `failed` state; empty for every other state.
    const QString& failureText() const { return m_failureText; }

    // "failed(<text>)", "connecting", ...: for logs of tests and debugging, never shown to the user.
    QString debugDescription() const;

    bool operator==(const ConnectionState&) const = default;

private:
    explicit ConnectionState(Kind kind, QString failureText = {})
        : m_kind(kind), m_failureText(std::move(failureText)) {}

    Kind m_kind;
    QString m_failureText;
};

} // namespace vl
