#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <optional>

namespace vltest {

// One accepted connection of a ScriptedTcpServer, read and written by the test step by step.
class ScriptedConnection {
public:
    explicit ScriptedConnection(QTcpSocket* socket) : m_socket(socket) {}

    QTcpSocket* socket() const { return m_socket; }

    // Everything received so far that no read below has taken yet.
    QByteArray& inbound() { return m_inbound; }
    // Waits until at least `count` bytes are buffered; false on time-out or disconnect.
    bool waitForBytes(qsizetype count, int timeoutMs = 10000);
    // The request head up to and including its blank line; empty on time-out.
    QByteArray readHead(int timeoutMs = 10000);

    // A frame as a client sends it, already unmasked.
    struct Frame {
        bool fin = false;
        int rsv = 0;
        quint8 opcode = 0;
        bool masked = false;
        QByteArray payload;
    };
    std::optional<Frame> readFrame(int timeoutMs = 10000);

    void write(const QByteArray& bytes);
    // Sends the correct 101 answer to `requestHead`, `extraHeaders` (lines with CR LF) appended.
    void acceptUpgrade(const QByteArray& requestHead, const QByteArray& extraHeaders = {});
    bool waitForDisconnected(int timeoutMs = 10000);

private:
    QPointer<QTcpSocket> m_socket;
    QByteArray m_inbound;
};

// A raw TCP server on loopback for what a correct WebSocket server never does: the test reads the
// client's bytes and writes whatever answer or frames it wants.
class ScriptedTcpServer : public QObject {
public:
    explicit ScriptedTcpServer(const QHostAddress& address = QHostAddress::LocalHost);
    ~ScriptedTcpServer() override;

    quint16 port() const { return m_server.serverPort(); }
    // "ws://<address>:<port><path>"
    QString url(const QString& path = QStringLiteral("/")) const;
    // The next accepted connection; nullptr when none comes in time.
    ScriptedConnection* nextConnection(int timeoutMs = 10000);
    // The next connection whose upgrade has been read and answered correctly.
    ScriptedConnection* nextUpgradedConnection(int timeoutMs = 10000);

    // Values for building answers.
    static QByteArray requestKey(const QByteArray& requestHead);
    static QByteArray acceptFor(const QByteArray& key);
    // The frame bytes: `firstByte` carries FIN, reserved bits and opcode as given.
    static QByteArray frame(quint8 firstByte, const QByteArray& payload, bool masked = false);
    // The header alone, for lengths whose payload is never sent.
    static QByteArray frameHeader(quint8 firstByte, quint64 length);

private:
    QTcpServer m_server;
    QHostAddress m_address;
    QList<QTcpSocket*> m_pending;
    std::vector<std::unique_ptr<ScriptedConnection>> m_connections;
};

} // namespace vltest
