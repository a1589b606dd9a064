#include "Support/ScriptedTcpServer.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

namespace vltest {

bool ScriptedConnection::waitForBytes(qsizetype count, int timeoutMs) {
    return QTest::qWaitFor(
               [&] {
                   if (m_socket) {
                       m_inbound += m_socket->readAll();
                   }
                   return m_inbound.size() >= count || !m_socket ||
                          m_socket->state() == QAbstractSocket::UnconnectedState;
               },
               timeoutMs) &&
           m_inbound.size() >= count;
}

QByteArray ScriptedConnection::readHead(int timeoutMs) {
    const bool found = QTest::qWaitFor(
        [&] {
            if (m_socket) {
                m_inbound += m_socket->readAll();
            }
            return m_inbound.contains("\r\n\r\n");
        },
        timeoutMs);
    if (!found) {
        return {};
    }
    const qsizetype end = m_inbound.indexOf("\r\n\r\n") + 4;
    QByteArray head = m_inbound.first(end);
    m_inbound.remove(0, end);
    return head;
}

std::optional<ScriptedConnection::Frame> ScriptedConnection::readFrame(int timeoutMs) {
    if (!waitForBytes(2, timeoutMs)) {
        return std::nullopt;
    }
    auto byte = [&](qsizetype i) { return static_cast<quint8>(m_inbound[i]); };
    quint64 length = byte(1) & 0x7F;
    qsizetype header = 2;
    if (length == 126) {
        header = 4;
    } else if (length == 127) {
        header = 10;
    }
    if (!waitForBytes(header, timeoutMs)) {
        return std::nullopt;
    }
    if (header == 4) {
        length = (quint64(byte(2)) << 8) | byte(3);
    } else if (header == 10) {
        length = 0;
        for (int i = 2; i < 10; ++i) {
            length = (length << 8) | byte(i);
        }
    }
    const bool masked = byte(1) & 0x80;
    const qsizetype total = header + (masked ? 4 : 0) + static_cast<qsizetype>(length);
    if (!waitForBytes(total, timeoutMs)) {
        return std::nullopt;
    }
    Frame frame;
    frame.fin = byte(0) & 0x80;
    frame.rsv = (byte(0) >> 4) & 0x7;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = masked;
    frame.payload = m_inbound.mid(total - static_cast<qsizetype>(length), static_cast<qsizetype>(length));
    if (masked) {
        const QByteArray mask = m_inbound.mid(header, 4);
        for (qsizetype i = 0; i < frame.payload.size(); ++i) {
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
        }
    }
    m_inbound.remove(0, total);
    return frame;
}

void ScriptedConnection::write(const QByteArray& bytes) {
    if (m_socket) {
        m_socket->write(bytes);
        m_socket->flush();
    }
}

void ScriptedConnection::acceptUpgrade(const QByteArray& requestHead, const QByteArray& extraHeaders) {
    write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          ScriptedTcpServer::acceptFor(ScriptedTcpServer::requestKey(requestHead)) + "\r\n" + extraHeaders +
          "\r\n");
}

bool ScriptedConnection::waitForDisconnected(int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            if (m_socket) {
                m_inbound += m_socket->readAll();
            }
            return !m_socket || m_socket->state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
}

ScriptedTcpServer::ScriptedTcpServer(const QHostAddress& address) : m_address(address) {
    m_server.listen(address, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_pending.append(socket);
        }
    });
}

ScriptedTcpServer::~ScriptedTcpServer() = default;

QString ScriptedTcpServer::url(const QString& path) const {
    QString host = m_address.toString();
    if (m_address.protocol() == QAbstractSocket::IPv6Protocol) {
        host = u'[' + host + u']';
    }
    return QStringLiteral("ws://%1:%2%3").arg(host).arg(port()).arg(path);
}

ScriptedConnection* ScriptedTcpServer::nextConnection(int timeoutMs) {
    if (!QTest::qWaitFor([&] { return !m_pending.isEmpty(); }, timeoutMs)) {
        return nullptr;
    }
    m_connections.push_back(std::make_unique<ScriptedConnection>(m_pending.takeFirst()));
    return m_connections.back().get();
}

ScriptedConnection* ScriptedTcpServer::nextUpgradedConnection(int timeoutMs) {
    ScriptedConnection* connection = nextConnection(timeoutMs);
    if (!connection) {
        return nullptr;
    }
    const QByteArray head = connection->readHead(timeoutMs);
    if (head.isEmpty()) {
        return nullptr;
    }
    connection->acceptUpgrade(head);
    return connection;
}

QByteArray ScriptedTcpServer::requestKey(const QByteArray& requestHead) {
    static const QRegularExpression keyLine(QStringLiteral("(?im)^Sec-WebSocket-Key:\\s*(\\S+)\\s*$"));
    return keyLine.match(QString::fromLatin1(requestHead)).captured(1).toLatin1();
}

QByteArray ScriptedTcpServer::acceptFor(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray ScriptedTcpServer::frameHeader(quint8 firstByte, quint64 length) {
    QByteArray out;
    out.append(static_cast<char>(firstByte));
    if (length < 126) {
        out.append(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out.append(static_cast<char>(126));
        out.append(static_cast<char>(length >> 8));
        out.append(static_cast<char>(length & 0xFF));
    } else {
        out.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.append(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    return out;
}

QByteArray ScriptedTcpServer::frame(quint8 firstByte, const QByteArray& payload, bool masked) {
    QByteArray out = frameHeader(firstByte, static_cast<quint64>(payload.size()));
    if (!masked) {
        return out + payload;
    }
    out[1] = static_cast<char>(out[1] | 0x80);
    const QByteArray mask("\x11\x22\x33\x44", 4);
    out += mask;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        out.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return out;
}

} // namespace vltest
