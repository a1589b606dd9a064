#pragma once

#include "Shared/profile/ConnectionProfileState.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/HostInfo.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace vl {

// Pure rules over the profile list: a relay's Host list merged into the profiles, the key of an
// open session, and the titles of profiles shown side by side. No state; callable from any thread.
class MacConnectionCatalog {
public:
    // The owner part of the session key of a session on this computer.
    static inline const QString localOwner = QStringLiteral("local");
    // Between a title and the number that tells equal titles apart.
    static inline const QString titleNumberPrefix = QStringLiteral(" · 连接");

    // The profiles after the Hosts that `base`'s relay lists: every Host gets a profile of its own,
    // built from `base`'s endpoint and mode. A Host's existing profile on that endpoint (or, for
    // the selected Host, `base` itself) is updated in place, keeping its ID and, when it is a Host
    // profile with a name, its name; other Hosts are appended. The selected Host's profile becomes
    // active and, when `base` is a relay-level profile (no Host ID), replaces it.
    static ConnectionProfileState merging(const ConnectionProfileState& state, const ConnectionSettings& base,
                                          const QList<HostInfo>& hosts, const QString& selectedHostID);

    // The key under which an open session is known: the profile's UUID text (upper case), or
    // "local" for this computer, ":" and the session ID as given.
    static QString terminalKey(const std::optional<QUuid>& profileID, const QString& sessionID);

    // The profile's display name, numbered (" · 连接2") by its position among the profiles of
    // `profiles` that share that name, when there are two or more and it is one of them.
    static QString tabTitle(const ConnectionSettings& profile, const QList<ConnectionSettings>& profiles);

    MacConnectionCatalog() = delete;
};

} // namespace vl
