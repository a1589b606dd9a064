#pragma once

#include "Shared/profile/ConnectionMode.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace vl {

// One connection profile: a relay or LAN Host and everything needed to reach it. Every connection
// starts from one of these values.
//
// Text rules: "trimmed" removes Unicode white space and line breaks at both ends (QString::trimmed
// does exactly that); texts compare by canonical equivalence, exact in letter case; lengths count
// user-perceived characters. The secret is never trimmed or changed and compares code unit by code
// unit, since it keys the HMAC of the handshake byte for byte.
struct ConnectionSettings {
    // The name shown for a profile that has no name, Host ID or usable URL host.
    static constexpr const char* fallbackDisplayName = "Vantraloom 电脑";

    ConnectionSettings(QUuid profileID, QString relayURL, QString hostID, QString secret,
                       QString tlsFingerprint, QString hostName, std::optional<ConnectionMode> mode);

    QUuid profileID;        // identity, kept across edits
    QString relayURL;       // ws or wss URL of a relay or LAN Host, as entered
    QString hostID;         // Host behind a relay; empty for a hostless profile
    QString secret;         // shared connection password
    QString tlsFingerprint; // SHA-256 of the leaf certificate in hex, as entered; empty when not pinned
    QString hostName;       // display name of the Host; may be empty
    std::optional<ConnectionMode> mode; // absent: the route follows from the URL

    // Trimmed host name, else trimmed Host ID, else the host of the trimmed URL, else
    // fallbackDisplayName.
    QString displayName() const;

    // Mode direct: yes; mode relay: no; no mode: the stored URL is a direct LAN endpoint
    // (LANConnection::isDirectEndpoint) whose host is a private address.
    bool isDirectConnection() const;

    // The trimmed URL is wss with the path "/r/" and 64 hex digits: a room of the hosted relay.
    bool isHostedRoom() const;

    // The fingerprint's letters and digits, lower-cased; separators and punctuation dropped.
    QString normalizedFingerprint() const;

    // Same trimmed URL (exact, letter case included), same secret, same normalised fingerprint.
    bool sharesEndpoint(const ConnectionSettings& other) const;

    // The first English validation message, or nothing for a valid profile.
    std::optional<QString> validationError() const;

    // The profile in stored form: URL, Host ID and host name trimmed, the fingerprint normalised;
    // ID, secret and mode unchanged.
    ConnectionSettings normalized() const;

    bool operator==(const ConnectionSettings& other) const;
};

} // namespace vl
