#include "Support/ConnectProxy.h"

#include <QRegularExpression>

#include <memory>

namespace vltest {

ConnectProxy::ConnectProxy() {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            ++m_connections;
            accept(client);
        }
    });
}

void ConnectProxy::setTarget(const QHostAddress& address, quint16 port) {
    m_target = std::make_pair(address, port);
}

void ConnectProxy::accept(QTcpSocket* client) {
    auto head = std::make_shared<QByteArray>();
    auto* upstream = new QTcpSocket(client);
    connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, head] {
        if (upstream->state() == QAbstractSocket::ConnectedState) {
            upstream->write(client->readAll());
            return;
        }
        if (!head->isEmpty() && head->endsWith("\r\n\r\n")) {
            return; // tunnel being opened; the rest waits in the socket
        }
        *head += client->readAll();
        const qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        static const QRegularExpression requestLine(
            QStringLiteral("^CONNECT (\\S+):(\\d+) HTTP/1\\.[01]\r\n"));
        const QRegularExpressionMatch match = requestLine.match(QString::fromLatin1(*head));
        if (!match.hasMatch()) {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        m_requests.append((match.captured(1) + u':' + match.captured(2)).toLatin1());
        const QByteArray early = head->mid(end + 4);
        head->truncate(end + 4);
        connect(upstream, &QTcpSocket::connected, client, [client, upstream, early] {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!early.isEmpty()) {
                upstream->write(early);
            }
            upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(upstream, &QAbstractSocket::errorOccurred, client, [client](QAbstractSocket::SocketError) {
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
        });
        if (m_target) {
            upstream->connectToHost(m_target->first, m_target->second);
        } else {
            upstream->connectToHost(match.captured(1), static_cast<quint16>(match.captured(2).toUInt()));
        }
    });
    connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
        upstream->disconnectFromHost();
        client->deleteLater();
    });
}

} // namespace vltest
