#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "Shared/profile/ConnectionSettings.h"
#include "peer/MacPeerPermission.h"

#include <QMap>
#include <QString>

#include <optional>

namespace vl {

// This computer's peer identity and the grants of its connections, kept in ~/.vantraloom/mac-peer.json.
struct MacPeerConfiguration {
    int version = 1;
    QString deviceID;
    // Grants by scope key.
    QMap<QString, MacPeerPermission> permissions;

    // Version 1, a new "mac-app-" identity, no grants.
    static MacPeerConfiguration fresh();

    // SHA-256 of relay URL, host id, normalised fingerprint and secret joined by NUL, in hex.
    static QString scope(const ConnectionSettings& settings);

    // The "peer_register" message of this identity.
    MessagePackValue::Map registration() const;
    // This computer's name as peers see it: the host name + " · Mac App", at most 128 characters.
    static QString peerName();

    // Without a path a fresh configuration; a missing file is created. Throws MacPeerFailure or the
    // read and decode errors; a failure never changes the file.
    static MacPeerConfiguration load(const std::optional<QString>& path);
    // Atomically through a 0600 temporary file in a 0700 folder; throws MacPeerFailure.
    void save(const std::optional<QString>& path) const;

    QByteArray toJson() const;
};

} // namespace vl
