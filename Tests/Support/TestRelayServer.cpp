#include "Support/TestRelayServer.h"

#include "Shared/codec/FrameCodec.h"
#include "Shared/codec/MessagePack.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

namespace vltest {

using vl::MessagePackValue;

namespace {

QByteArray controlFrame(const MessagePackValue::Map& fields) {
    vl::MessagePack::Encoder encoder(QByteArray(1, char(0x00)));
    encoder.writeMap(fields);
    return std::move(encoder).output();
}

QByteArray uint16(int value) {
    QByteArray bytes(2, Qt::Uninitialized);
    bytes[0] = char((value >> 8) & 0xFF);
    bytes[1] = char(value & 0xFF);
    return bytes;
}

int readUInt16(const QByteArray& bytes, qsizetype at) {
    return (quint8(bytes[at]) << 8) | quint8(bytes[at + 1]);
}

} // namespace

// MARK: - Frame

QString TestRelayConnection::Frame::type() const {
    if (kind != Kind::control) {
        return {};
    }
    const MessagePackValue type = fields.value(QStringLiteral("t"));
    return type.asString() ? *type.asString() : QString();
}

// MARK: - Connection

TestRelayConnection::TestRelayConnection(TestRelayServer* server, QWebSocket* socket)
    : QObject(server), m_server(server), m_socket(socket) {
    socket->setParent(this);
    const QNetworkRequest request = socket->request();
    m_path = request.url().path();
    for (const QByteArray& name : request.rawHeaderList()) {
        m_headers.append({name, request.rawHeader(name)});
    }
    connect(socket, &QWebSocket::binaryMessageReceived, this, &TestRelayConnection::binaryReceived);
    connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        Frame frame;
        frame.kind = Frame::Kind::text;
        frame.text = text;
        m_received.push_back(std::move(frame));
    });
    // A close frame from the client makes the socket close in turn (aboutToClose) with the client's
    // code and reason; a connection that just ends does not.
    connect(socket, &QWebSocket::aboutToClose, this, [this] {
        if (m_socket && !m_serverClosed && !m_clientCloseCode) {
            m_clientCloseCode = int(m_socket->closeCode());
            m_clientCloseReason = m_socket->closeReason();
        }
    });
    connect(socket, &QWebSocket::disconnected, this, [this] {
        if (!m_clientCloseCode) {
            m_clientCloseCode = int(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
        }
    });
}

std::optional<QByteArray> TestRelayConnection::header(const QByteArray& name) const {
    for (const auto& [key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<MessagePackValue::Map> TestRelayConnection::hello() const {
    const QList<MessagePackValue::Map> hellos = controls(QStringLiteral("hello"));
    if (hellos.isEmpty()) {
        return std::nullopt;
    }
    return hellos.first();
}

bool TestRelayConnection::waitForHello(int timeoutMs) {
    return QTest::qWaitFor([this] { return hello().has_value(); }, timeoutMs);
}

QList<MessagePackValue::Map> TestRelayConnection::controls(const QString& type) const {
    QList<MessagePackValue::Map> result;
    for (const Frame& frame : m_received) {
        if (frame.kind == Frame::Kind::control && (type.isEmpty() || frame.type() == type)) {
            result.append(frame.fields);
        }
    }
    return result;
}

std::optional<MessagePackValue::Map> TestRelayConnection::waitForControl(const QString& type, int occurrence,
                                                                         int timeoutMs) {
    if (!QTest::qWaitFor([&] { return controls(type).size() >= occurrence; }, timeoutMs)) {
        return std::nullopt;
    }
    return controls(type).at(occurrence - 1);
}

std::optional<TestRelayConnection::Frame> TestRelayConnection::waitForFrame(Frame::Kind kind, int occurrence,
                                                                            int timeoutMs) {
    std::optional<Frame> found;
    (void)QTest::qWaitFor(
        [&] {
            int seen = 0;
            for (const Frame& frame : m_received) {
                if (frame.kind == kind && ++seen == occurrence) {
                    found = frame;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

void TestRelayConnection::sendChallenge(const MessagePackValue::Map& challenge) {
    const MessagePackValue nonce = challenge.value(QStringLiteral("nonce"));
    if (nonce.asString()) {
        m_nonce = *nonce.asString();
    }
    sendControl(challenge);
}

void TestRelayConnection::sendControl(const MessagePackValue::Map& fields) {
    sendBinary(controlFrame(fields));
}

void TestRelayConnection::sendPTYOutput(int sid, const QByteArray& data) {
    sendBinary(QByteArray(1, char(0x01)) + uint16(sid) + data);
}

void TestRelayConnection::sendBinary(const QByteArray& message) {
    if (m_socket) {
        m_socket->sendBinaryMessage(message);
    }
}

void TestRelayConnection::sendText(const QString& text) {
    if (m_socket) {
        m_socket->sendTextMessage(text);
    }
}

void TestRelayConnection::close(int code, const QString& reason) {
    m_serverClosed = true;
    if (m_socket) {
        m_socket->close(QWebSocketProtocol::CloseCode(code), reason);
    }
}

void TestRelayConnection::abort() {
    m_serverClosed = true;
    if (m_socket) {
        m_socket->abort();
    }
}

bool TestRelayConnection::isConnected() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool TestRelayConnection::waitForDisconnected(int timeoutMs) {
    return QTest::qWaitFor([this] { return !isConnected(); }, timeoutMs);
}

void TestRelayConnection::binaryReceived(const QByteArray& message) {
    Frame frame;
    frame.data = message;
    try {
        vl::IncomingFrame decoded = vl::FrameCodec::decode(message);
        if (const auto* control = decoded.control()) {
            frame.kind = Frame::Kind::control;
            frame.fields = control->fields;
        } else if (const auto* input = decoded.ptyInput()) {
            frame.kind = Frame::Kind::ptyInput;
            frame.sid = input->sid;
            frame.data = input->data;
        } else if (const auto* output = decoded.ptyOutput()) {
            frame.kind = Frame::Kind::ptyOutput;
            frame.sid = output->sid;
            frame.data = output->data;
        } else if (decoded.resize()) {
            // Read from the bytes: exactly what went over the wire.
            frame.kind = Frame::Kind::resize;
            frame.sid = readUInt16(message, 1);
            frame.cols = readUInt16(message, 3);
            frame.rows = readUInt16(message, 5);
            frame.data.clear();
        }
    } catch (const vl::Error&) {
        frame.kind = Frame::Kind::undecodable;
    }
    m_received.push_back(frame);
    if (frame.kind == Frame::Kind::control) {
        controlReceived(frame.fields);
    }
}

void TestRelayConnection::controlReceived(const MessagePackValue::Map& fields) {
    const MessagePackValue typeValue = fields.value(QStringLiteral("t"));
    const QString* type = typeValue.asString();
    if (!type) {
        return;
    }
    if (*type == QStringLiteral("auth_response")) {
        checkAuthResponse(fields);
        return;
    }
    if (!m_authenticated) {
        return;
    }
    const auto handler = m_server->m_handlers.constFind(*type);
    if (handler != m_server->m_handlers.cend()) {
        // A copy: the handler may replace the table.
        const TestRelayServer::Handler call = *handler;
        call(*this, fields);
    }
}

void TestRelayConnection::checkAuthResponse(const MessagePackValue::Map& fields) {
    const MessagePackValue macValue = fields.value(QStringLiteral("mac"));
    const QString* mac = macValue.asString();
    if (mac && *mac == TestRelayServer::expectedMac(m_server->m_secret, m_nonce)) {
        m_authenticated = true;
        return;
    }
    sendControl({{QStringLiteral("t"), TestRelayServer::str(QStringLiteral("error"))},
                 {QStringLiteral("message"), TestRelayServer::str(QStringLiteral("authentication failed"))}});
    close(m_server->m_refusalCloseCode, QStringLiteral("authentication failed"));
}

// MARK: - Server

TestRelayServer::TestRelayServer(Security security, QObject* parent) : QObject(parent), m_security(security) {
    if (security == Security::tls) {
        m_certificate = TestCertificate::make();
        if (!m_certificate.isValid()) {
            m_error = m_certificate.errorText();
            return;
        }
    }
    m_server = new QWebSocketServer(
        QStringLiteral("VantraLoom test relay"),
        security == Security::tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (security == Security::tls) {
        m_server->setSslConfiguration(m_certificate.serverConfiguration());
    }
    connect(m_server, &QWebSocketServer::newConnection, this, &TestRelayServer::accept);
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        m_error = m_server->errorString();
    }
}

TestRelayServer::~TestRelayServer() = default;

bool TestRelayServer::isListening() const {
    return m_server && m_server->isListening();
}

quint16 TestRelayServer::port() const {
    return m_server ? m_server->serverPort() : 0;
}

QString TestRelayServer::url(const QString& path) const {
    return (m_security == Security::tls ? QStringLiteral("wss://") : QStringLiteral("ws://")) +
           QStringLiteral("127.0.0.1:") + QString::number(port()) + path;
}

vl::ConnectionSettings TestRelayServer::profile(vl::ConnectionMode mode, const QString& path) const {
    return vl::ConnectionSettings(QUuid::createUuid(), url(path), QString(), m_secret,
                                  m_security == Security::tls ? m_certificate.sha256Hex() : QString(),
                                  QStringLiteral("Test relay"), mode);
}

void TestRelayServer::on(const QString& type, Handler handler) {
    m_handlers.insert(type, std::move(handler));
}

void TestRelayServer::answer(const QString& type, const MessagePackValue::Map& reply) {
    on(type, [reply](TestRelayConnection& connection, const MessagePackValue::Map& request) {
        MessagePackValue::Map answer = reply;
        const MessagePackValue requestId = request.value(QStringLiteral("requestId"));
        if (requestId.asString() && !answer.contains(QStringLiteral("requestId"))) {
            answer.insert(QStringLiteral("requestId"), requestId);
        }
        connection.sendControl(answer);
    });
}

TestRelayConnection* TestRelayServer::connection(int index) const {
    if (index < 0 || index >= connectionCount()) {
        return nullptr;
    }
    return m_connections[size_t(index)];
}

TestRelayConnection* TestRelayServer::waitForConnection(int timeoutMs) {
    if (!QTest::qWaitFor([this] { return connectionCount() > m_handedOut; }, timeoutMs)) {
        return nullptr;
    }
    return m_connections[size_t(m_handedOut++)];
}

QString TestRelayServer::expectedMac(const QString& secret, const QString& nonce) {
    if (secret.isEmpty()) {
        return QString();
    }
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(nonce.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha256)
            .toHex());
}

MessagePackValue::Map TestRelayServer::challenge() const {
    if (m_challenge) {
        return *m_challenge;
    }
    MessagePackValue::Map challenge{
        {QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
        {QStringLiteral("nonce"),
         str(QString::number(QRandomGenerator::global()->generate64(), 16) + QStringLiteral("-nonce"))}};
    const std::optional<bool> required =
        m_requiredOverridden ? m_required : std::optional(!m_secret.isEmpty());
    if (required) {
        challenge.insert(QStringLiteral("required"), boolean(*required));
    }
    return challenge;
}

void TestRelayServer::accept() {
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        auto* connection = new TestRelayConnection(this, socket);
        m_connections.push_back(connection);
        if (m_sendsChallenge) {
            connection->sendChallenge(challenge());
        }
    }
}

} // namespace vltest
