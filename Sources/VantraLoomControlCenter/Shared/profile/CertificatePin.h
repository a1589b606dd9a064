#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QString>

#include <optional>

namespace vl {

// Certificate pinning shared by the TLS transports: the pin is the SHA-256 of the leaf
// certificate's DER bytes, written in hex, compared in constant time.
class CertificatePin {
public:
    // SHA-256 of the certificate's DER encoding (32 bytes).
    static QByteArray digest(const QSslCertificate& certificate);
    // The pin read as bytes: an even number of characters, every pair a hex byte in either case;
    // nothing otherwise.
    static std::optional<QByteArray> bytes(const QString& pin);
    // Unequal lengths are unequal; otherwise every byte pair is combined into an accumulator with no
    // early exit, so the time taken does not tell how much of a guess was right.
    static bool constantTimeEqual(const QByteArray& a, const QByteArray& b);
    // The leaf matches a readable pin.
    static bool matches(const QSslCertificate& leaf, const QString& pin);

    CertificatePin() = delete;
};

} // namespace vl
