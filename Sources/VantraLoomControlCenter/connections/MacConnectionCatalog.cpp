#include "connections/MacConnectionCatalog.h"

#include "platform/UUIDText.h"
#include "platform/UnicodeText.h"

namespace vl {

namespace {

template <typename Predicate>
qsizetype indexWhere(const QList<ConnectionSettings>& profiles, Predicate matches) {
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        if (matches(profiles[i])) {
            return i;
        }
    }
    return -1;
}

} // namespace

ConnectionProfileState MacConnectionCatalog::merging(const ConnectionProfileState& state,
                                                     const ConnectionSettings& base,
                                                     const QList<HostInfo>& hosts,
                                                     const QString& selectedHostID) {
    if (hosts.isEmpty()) {
        return state;
    }
    QList<ConnectionSettings> profiles = state.profiles;
    std::optional<QUuid> activeID = state.activeID;
    for (const HostInfo& host : hosts) {
        const bool selected = host.hostID == selectedHostID;
        qsizetype target = indexWhere(profiles, [&](const ConnectionSettings& profile) {
            return profile.hostID == host.hostID && profile.sharesEndpoint(base);
        });
        if (target < 0 && selected) {
            target = indexWhere(profiles, [&](const ConnectionSettings& profile) {
                return profile.profileID == base.profileID;
            });
        }
        // A Host profile keeps the name it was given; a relay-level one takes the Host's name.
        const bool keepsName =
            target >= 0 && !profiles[target].hostID.isEmpty() && !profiles[target].hostName.isEmpty();
        const ConnectionSettings merged(target >= 0 ? profiles[target].profileID : QUuid::createUuid(),
                                        base.relayURL, host.hostID, base.secret, base.tlsFingerprint,
                                        keepsName ? profiles[target].hostName : host.name, base.mode);
        if (target >= 0) {
            profiles[target] = merged;
        } else {
            profiles.append(merged);
        }
        if (selected) {
            activeID = merged.profileID;
            if (base.hostID.isEmpty() && merged.profileID != base.profileID) {
                profiles.removeIf(
                    [&](const ConnectionSettings& profile) { return profile.profileID == base.profileID; });
            }
        }
    }
    return ConnectionProfileState{profiles, activeID};
}

QString MacConnectionCatalog::terminalKey(const std::optional<QUuid>& profileID, const QString& sessionID) {
    return (profileID ? UUIDText::string(*profileID) : localOwner) + QLatin1Char(':') + sessionID;
}

QString MacConnectionCatalog::tabTitle(const ConnectionSettings& profile,
                                       const QList<ConnectionSettings>& profiles) {
    const QString name = profile.displayName();
    qsizetype namesakes = 0;
    qsizetype position = 0;
    for (const ConnectionSettings& other : profiles) {
        if (!UnicodeText::equal(other.displayName(), name)) {
            continue;
        }
        ++namesakes;
        if (position == 0 && other.profileID == profile.profileID) {
            position = namesakes;
        }
    }
    if (namesakes >= 2 && position > 0) {
        return name + titleNumberPrefix + QString::number(position);
    }
    return name;
}

} // namespace vl
