#include "Shared/profile/PairingCodeError.h"

namespace vl {

QString PairingCodeError::description() const {
    switch (kind_) {
    case Kind::unsupported:
        return QStringLiteral("Expected a vl1_ connection code or Vantraloom pairing QR");
    case Kind::invalidRelay:
        return QStringLiteral("Pairing requires a wss:// server or explicit ws:// LAN direct mode");
    case Kind::invalidSecret:
        return QStringLiteral("The pairing key is invalid");
    case Kind::invalidHost:
        return QStringLiteral("The pairing host ID is invalid");
    case Kind::hostNameTooLong:
        return QStringLiteral("The pairing host name is too long");
    case Kind::invalidFingerprint:
        return QStringLiteral("The pairing TLS fingerprint is invalid");
    }
    return QString();
}

} // namespace vl
