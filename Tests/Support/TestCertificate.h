#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace vltest {

// A self-signed certificate with its private key, made fresh by the `openssl` command for one test.
// The certificate names `commonName` and carries the subject alternative names IP 127.0.0.1, IP ::1
// and DNS localhost, so it also suits servers that a client reaches on loopback. It is never
// trusted by the system: clients accept it only through a pin or by not validating at all.
class TestCertificate {
public:
    // Check isValid() (and errorText() when it is not) before use.
    static TestCertificate make(const QString& commonName = QStringLiteral("VantraLoom Test"));

    bool isValid() const { return !certificate_.isNull() && !key_.isNull(); }
    QString errorText() const { return error_; }

    const QSslCertificate& certificate() const { return certificate_; }
    const QSslKey& privateKey() const { return key_; }

    // SHA-256 of the certificate's DER bytes: lower-case hex (64 digits) and the raw 32 bytes.
    QString sha256Hex() const;
    QByteArray sha256() const;

    // A server-side TLS configuration presenting this certificate, with client certificates not
    // requested (for QSslSocket::startServerEncryption or QWebSocketServer in secure mode).
    QSslConfiguration serverConfiguration() const;

private:
    QSslCertificate certificate_;
    QSslKey key_;
    QString error_;
};

} // namespace vltest
