#include "Shared/profile/ConnectionProfileState.h"

#include "platform/UnicodeText.h"

namespace vl {

namespace {

std::optional<qsizetype> findTarget(const ConnectionProfileState& state,
                                    const ConnectionSettings& candidate) {
    const QList<ConnectionSettings>& profiles = state.profiles;
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        if (profiles[i].profileID == candidate.profileID) {
            return i;
        }
    }
    if (!candidate.hostID.isEmpty()) {
        for (qsizetype i = 0; i < profiles.size(); ++i) {
            if (UnicodeText::equal(profiles[i].hostID, candidate.hostID) &&
                UnicodeText::equalIgnoringCase(profiles[i].relayURL, candidate.relayURL)) {
                return i;
            }
        }
        if (state.activeID) {
            for (qsizetype i = 0; i < profiles.size(); ++i) {
                if (profiles[i].profileID == *state.activeID) {
                    if (profiles[i].hostID.isEmpty() && profiles[i].sharesEndpoint(candidate)) {
                        return i;
                    }
                    break;
                }
            }
        }
        return std::nullopt;
    }
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        if (profiles[i].hostID.isEmpty() && profiles[i].sharesEndpoint(candidate)) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

ConnectionProfileState ConnectionProfileState::upserting(const ConnectionSettings& settings,
                                                         bool select) const {
    ConnectionSettings candidate = settings.normalized();
    ConnectionProfileState next = *this;
    QUuid storedID = candidate.profileID;
    if (const auto target = findTarget(*this, candidate)) {
        storedID = profiles[*target].profileID;
        candidate.profileID = storedID;
        next.profiles[*target] = candidate;
    } else {
        next.profiles.append(candidate);
    }
    if (select) {
        next.activeID = storedID;
    } else if (!activeID) {
        next.activeID = next.profiles.first().profileID;
    }
    return next;
}

std::optional<ConnectionSettings> ConnectionProfileState::active() const {
    if (activeID) {
        for (const ConnectionSettings& profile : profiles) {
            if (profile.profileID == *activeID) {
                return profile;
            }
        }
    }
    if (profiles.isEmpty()) {
        return std::nullopt;
    }
    return profiles.first();
}

} // namespace vl
