#pragma once

#include "Support/TestCertificate.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

namespace vltest {

// A raw TLS listener on loopback that records what its clients do: connections accepted, TLS
// handshakes completed, and every byte received. It answers nothing by itself, so it shows exactly
// what a client sends (or, for a probe or a pinned transport, that it sends nothing) after the
// handshake. Tests that want to answer use connectionEncrypted().
//
// In silent mode it accepts TCP connections but never starts TLS and never writes: a client's
// handshake then stalls, which makes time-outs and cancellation testable; the bytes the client sent
// (its ClientHello) are recorded as received data.
class TlsTestServer : public QTcpServer {
    Q_OBJECT

public:
    explicit TlsTestServer(TestCertificate certificate, QObject* parent = nullptr);

    // Listens on an ephemeral port of `address`.
    bool start(const QHostAddress& address = QHostAddress::LocalHost);
    // "<scheme>://127.0.0.1:<port>".
    QString url(const QString& scheme = QStringLiteral("wss")) const;

    void setSilent(bool silent) { silent_ = silent; }

    int acceptedCount() const { return accepted_; }
    int handshakeCount() const { return handshakes_; }
    int failedHandshakeCount() const { return failedHandshakes_; }
    // Connections the server still holds open (the client has not closed or reset them).
    int openCount() const;
    // Every byte received on any connection: decrypted application data in TLS mode, the raw bytes
    // in silent mode.
    QByteArray received() const { return received_; }
    QList<QSslSocket*> connections() const;

    const TestCertificate& certificate() const { return certificate_; }

signals:
    void connectionEncrypted(QSslSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TestCertificate certificate_;
    bool silent_ = false;
    int accepted_ = 0;
    int handshakes_ = 0;
    int failedHandshakes_ = 0;
    QByteArray received_;
    QList<QPointer<QSslSocket>> sockets_;
};

} // namespace vltest
