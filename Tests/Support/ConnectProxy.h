#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

namespace vltest {

// A small HTTP CONNECT proxy on loopback that records every tunnel asked of it. It connects each
// tunnel to a fixed target when one is set (so a test can use a name that resolves nowhere), else
// to the host and port asked for, and then copies bytes both ways.
class ConnectProxy : public QObject {
public:
    ConnectProxy();

    quint16 port() const { return m_server.serverPort(); }
    QNetworkProxy proxy() const {
        return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port());
    }
    void setTarget(const QHostAddress& address, quint16 port);

    // "host:port" of every CONNECT received, in order.
    const QList<QByteArray>& requests() const { return m_requests; }
    // Connections accepted, CONNECT or not.
    int connectionCount() const { return m_connections; }

private:
    void accept(QTcpSocket* client);

    QTcpServer m_server;
    std::optional<std::pair<QHostAddress, quint16>> m_target;
    QList<QByteArray> m_requests;
    int m_connections = 0;
};

} // namespace vltest
