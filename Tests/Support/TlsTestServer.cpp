#include "Support/TlsTestServer.h"

namespace vltest {

TlsTestServer::TlsTestServer(TestCertificate certificate, QObject* parent)
    : QTcpServer(parent), certificate_(std::move(certificate)) {}

bool TlsTestServer::start(const QHostAddress& address) {
    return listen(address, 0);
}

QString TlsTestServer::url(const QString& scheme) const {
    return scheme + QStringLiteral("://127.0.0.1:") + QString::number(serverPort());
}

int TlsTestServer::openCount() const {
    int open = 0;
    for (const auto& socket : sockets_) {
        if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
            ++open;
        }
    }
    return open;
}

QList<QSslSocket*> TlsTestServer::connections() const {
    QList<QSslSocket*> result;
    for (const auto& socket : sockets_) {
        if (socket) {
            result << socket.data();
        }
    }
    return result;
}

void TlsTestServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++accepted_;
    sockets_ << socket;
    connect(socket, &QIODevice::readyRead, this, [this, socket] { received_ += socket->readAll(); });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    if (silent_) {
        return;
    }
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        ++handshakes_;
        emit connectionEncrypted(socket);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::SslHandshakeFailedError && !socket->isEncrypted()) {
                    ++failedHandshakes_;
                }
            });
    socket->setSslConfiguration(certificate_.serverConfiguration());
    socket->startServerEncryption();
}

} // namespace vltest
