#pragma once

#include <QString>

namespace vl {

// The answer to a relay's or Host's authentication challenge.
class HMACHelper {
public:
    // Lowercase hex of HMAC-SHA256 with the UTF-8 bytes of `secret` (exactly as stored) as key
    // and the UTF-8 bytes of `nonce` as message: always 64 characters. An empty secret gives "".
    static QString sha256Hex(const QString& secret, const QString& nonce);
};

} // namespace vl
