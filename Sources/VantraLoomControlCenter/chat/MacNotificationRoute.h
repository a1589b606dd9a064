#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "platform/Error.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <optional>

namespace vl {

// The address of one agent session that a notification carries back when it is tapped. It stays
// inside this process (in the notification's user info) and is checked again before use: by the
// coordinator when tapped, by the model against the saved profiles, and by the terminal and chat
// sessions against the Host's session list.
struct MacNotificationRoute {
    // The one key of the user info; its value is the route's JSON text.
    static inline const QString userInfoKey = QStringLiteral("vantraloom.route");
    // The endpoint of a route to this computer.
    static inline const QString localEndpoint = QStringLiteral("local");

    // A route that cannot be followed; the description is the text shown to the user.
    class Failure : public Error {
    public:
        explicit Failure(std::optional<QString> errorDescription)
            : errorDescription(std::move(errorDescription)) {}
        QString description() const override { return errorDescription.value_or(QString()); }

        std::optional<QString> errorDescription;
    };

    qint64 version = 1;
    // Absent for an agent of this computer.
    std::optional<QUuid> profileID;
    // "local", or the fingerprint of the profile's endpoint (endpointOf).
    QString endpoint;
    QString sessionID;
    // "herdr", "pty" or "direct".
    QString source;
    // The agent's display name, at most 128 characters.
    QString name;
    // The agent's creation time (milliseconds since 1970) exactly as its record holds it.
    std::optional<double> createdAt;

    // { "vantraloom.route": JSON text }; empty when the route cannot be written (a creation time
    // that is not finite).
    QVariantMap userInfo() const;

    // The route under "vantraloom.route" when it is a string of at most 4096 UTF-8 bytes holding
    // the JSON form, with version 1, a session id of 1 to 256 characters ([a-zA-Z0-9] then
    // [a-zA-Z0-9._:-]), a known source, a name of at most 128 characters, a creation time that is
    // absent or finite and above 0, and an endpoint that fits the profile id ("local" without
    // one, 64 characters with one). Nothing otherwise, without saying why.
    static std::optional<MacNotificationRoute> fromUserInfo(const QVariantMap& userInfo);

    // "local" without a profile; otherwise the lower-case hex SHA-256 of the trimmed relay URL,
    // the Host id as stored and the normalised certificate fingerprint, joined by line feeds. The
    // secret, the host name and the mode do not take part. (The field of the same name holds the
    // result, so the function cannot share its name.)
    static QString endpointOf(const std::optional<ConnectionSettings>& profile);

    // The saved profile the route points to, nothing for this computer. Throws Failure when the
    // profile was deleted or its endpoint changed.
    std::optional<ConnectionSettings> resolve(const QList<ConnectionSettings>& profiles) const;

    // The profile's upper-case UUID text or "local", ":" and the session id.
    QString sessionKey() const;

    bool operator==(const MacNotificationRoute&) const = default;
};

} // namespace vl
