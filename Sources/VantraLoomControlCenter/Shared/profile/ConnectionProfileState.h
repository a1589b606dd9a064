#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QList>
#include <QUuid>
#include <optional>

namespace vl {

// The saved profiles in the order the user sees them, and the selected one.
struct ConnectionProfileState {
    QList<ConnectionSettings> profiles;
    std::optional<QUuid> activeID;

    // The state after saving `settings`: the profile is stored in normal form
    // (ConnectionSettings::normalized) in place of the first existing profile that it matches, or
    // appended. A match is, in this order: the same profile ID; for a profile with a Host ID, the same
    // Host ID with a relay URL equal but for letter case; for a profile with a Host ID, the active
    // profile when it is hostless and shares the endpoint (it takes on the Host); for a hostless
    // profile, a hostless profile that shares the endpoint. A replaced profile keeps its own ID.
    // With `select`, the stored profile becomes active; otherwise the active ID stays as it was, or,
    // when there was none, becomes the first profile's.
    ConnectionProfileState upserting(const ConnectionSettings& settings, bool select) const;

    // The profile named by activeID; the first profile when activeID is absent or names none.
    std::optional<ConnectionSettings> active() const;

    bool operator==(const ConnectionProfileState& other) const = default;
};

} // namespace vl
