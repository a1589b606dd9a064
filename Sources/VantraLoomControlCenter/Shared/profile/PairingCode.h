#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/profile/PairingCodeError.h"

#include <QString>

namespace vl {

// Turns what a user pastes or scans into a new connection profile:
// - a connection code, "vl1_" and 43 URL-safe base64 characters (32 bytes): a room of the hosted
//   relay whose secret is those 43 characters and whose URL path is "/r/" and their SHA-256;
// - a pairing link "vantraloom://pair?v=1&relay=…&secret=…&host=…&name=…&pin=…&mode=…" carrying a
//   complete profile.
class PairingCode {
public:
    PairingCode() = delete;

    // The profile the text stands for, with a fresh random profile ID; throws PairingCodeError.
    // Surrounding white space and line breaks are ignored.
    static ConnectionSettings parse(const QString& text);

    // The hosted relay's host name, chosen at build time (VL_HOSTED_RELAY_HOST).
    static QString hostedRelayHost();

    // "wss://" + hostedRelayHost() + "/r/": the base of every hosted room's URL.
    static QString hostedRoomBase();

private:
    static bool validOfficialSecret(const QString& text);
    static ConnectionSettings parseConnectionCode(const QString& code);
    static ConnectionSettings parsePairingLink(const QString& link);
};

} // namespace vl
