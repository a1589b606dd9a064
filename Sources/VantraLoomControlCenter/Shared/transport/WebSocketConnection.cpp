#include "Shared/transport/WebSocketConnection.h"

#include "Shared/profile/CertificatePin.h"
#include "platform/MainQueue.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>

namespace vl {

namespace {

constexpr qsizetype readChunk = 65536;
constexpr qsizetype maximumCloseReason = 123;

int posixErrorOf(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return ECONNRESET;
    default:
        return 0;
    }
}

} // namespace

WebSocketConnection::WebSocketConnection(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_socket(new QSslSocket(this)),
      m_openTimer(new QTimer(this)), m_idleTimer(new QTimer(this)), m_session(m_options.maximumMessageSize),
      m_terminalError(PlatformError::url(PlatformError::cancelled)) {
    m_started.start();
    m_socket->setProxy(m_options.proxy);
    // What the socket buffers while we are not reading stays small, so a message waiting for
    // receive() slows the server down through TCP.
    m_socket->setReadBufferSize(readChunk);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (m_options.pin) {
        // The pin decides alone: the handshake completes whatever the certificate, and encrypted()
        // compares the leaf before anything is written.
        tls.setPeerVerifyMode(QSslSocket::QueryPeer);
    } else {
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_options.additionalCertificateAuthorities.isEmpty()) {
            tls.addCaCertificates(m_options.additionalCertificateAuthorities);
        }
    }
    m_socket->setSslConfiguration(tls);

    m_openTimer->setSingleShot(true);
    m_idleTimer->setSingleShot(true);
    const auto expire = [this] { fail(Failure::of(Failure::Kind::timedOut)); };
    connect(m_openTimer, &QTimer::timeout, this, expire);
    connect(m_idleTimer, &QTimer::timeout, this, expire);

    connect(m_socket, &QAbstractSocket::connected, this, &WebSocketConnection::connected);
    connect(m_socket, &QSslSocket::encrypted, this, &WebSocketConnection::encrypted);
    connect(m_socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError>& errors) { m_tlsErrors = errors; });
    connect(m_socket, &QIODevice::readyRead, this, &WebSocketConnection::readyRead);
    connect(m_socket, &QIODevice::bytesWritten, this, &WebSocketConnection::bytesWritten);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &WebSocketConnection::socketError);
    connect(m_socket, &QAbstractSocket::disconnected, this, &WebSocketConnection::disconnected);
}

WebSocketConnection::~WebSocketConnection() {
    // The socket's last signals must not reach a half-destroyed object.
    m_socket->disconnect(this);
    m_socket->abort();
}

void WebSocketConnection::resume() {
    if (m_stopped || m_taskState.load() != State::suspended) {
        return;
    }
    m_taskState = State::running;
    m_started.restart();
    m_phase = Phase::connecting;
    m_openTimer->start(m_options.openTimeout);
    if (m_options.idleTimeout) {
        m_idleTimer->start(*m_options.idleTimeout);
    }
    // Header values can come from outside (a pasted pairing link's secret becomes the room key):
    // a line break would add headers or a second request, so such a request is never sent.
    for (const auto& [name, value] : m_options.extraHeaders) {
        if (!WebSocketProtocol::isHeaderSafe(name) || !WebSocketProtocol::isHeaderSafe(value)) {
            fail(Failure::of(Failure::Kind::invalidRequest));
            return;
        }
    }
    const bool secure = m_options.url.scheme().toLower() == QLatin1String("wss");
    const QString host = m_options.url.host();
    if (host.isEmpty()) {
        Failure failure = Failure::of(Failure::Kind::socket);
        failure.socketError = QAbstractSocket::HostNotFoundError;
        fail(failure);
        return;
    }
    m_socket->connectToHost(host, static_cast<quint16>(m_options.url.port(secure ? 443 : 80)));
}

void WebSocketConnection::progressed() {
    if (m_phase != Phase::open && m_idleTimer->isActive()) {
        m_idleTimer->start();
    }
}

void WebSocketConnection::connected() {
    if (m_stopped) {
        return;
    }
    progressed();
    if (m_options.url.scheme().toLower() == QLatin1String("wss")) {
        m_phase = Phase::securing;
        m_socket->startClientEncryption();
    } else {
        sendRequest();
    }
}

void WebSocketConnection::encrypted() {
    if (m_stopped) {
        return;
    }
    progressed();
    // The upgrade request may carry a secret: not one byte of it before the leaf matches the pin.
    if (m_options.pin && !CertificatePin::matches(m_socket->peerCertificate(), *m_options.pin)) {
        fail(Failure::of(Failure::Kind::pinMismatch));
        return;
    }
    sendRequest();
}

void WebSocketConnection::sendRequest() {
    m_phase = Phase::upgrading;
    m_key = WebSocketProtocol::makeKey();
    const bool secure = m_options.url.scheme().toLower() == QLatin1String("wss");
    const QByteArray request =
        WebSocketProtocol::upgradeRequest(m_options.url, secure ? 443 : 80, m_key, m_options.extraHeaders);
    m_queuedBytes += request.size();
    m_socket->write(request);
}

void WebSocketConnection::readyRead() {
    if (m_stopped) {
        return;
    }
    if (m_phase == Phase::upgrading) {
        progressed();
        m_head += m_socket->read(readChunk);
        upgrade();
    } else if (m_phase == Phase::open) {
        process();
    }
}

void WebSocketConnection::upgrade() {
    const std::optional<qsizetype> end = WebSocketProtocol::headEnd(m_head);
    if (!end) {
        if (m_head.size() > WebSocketProtocol::maximumHeadSize) {
            fail(Failure::of(Failure::Kind::badResponse));
        }
        return;
    }
    const std::optional<DirectHTTPHead> head = DirectHTTPHead::fromBytes(QByteArrayView(m_head).first(*end));
    if (!head) {
        fail(Failure::of(Failure::Kind::badResponse));
        return;
    }
    if (onResponseHead) {
        onResponseHead(head->status);
    }
    if (m_stopped) {
        return;
    }
    if (!WebSocketProtocol::acceptsUpgrade(*head, m_key)) {
        Failure failure = Failure::of(Failure::Kind::badResponse);
        failure.httpStatus = head->status;
        fail(failure);
        return;
    }
    m_session.append(QByteArrayView(m_head).sliced(*end + 4));
    m_head.clear();
    m_phase = Phase::open;
    m_openTimer->stop();
    m_idleTimer->stop();
    if (onOpen) {
        onOpen();
    }
    process();
}

void WebSocketConnection::process() {
    while (!m_stopped) {
        std::optional<WebSocketFrameParser::Item> item = m_session.next();
        if (!item) {
            // Read only while no message waits: what stays in the socket slows the server down.
            if (!m_session.holdsMessage() && m_socket->bytesAvailable() > 0) {
                m_session.append(m_socket->read(readChunk));
                continue;
            }
            break;
        }
        handle(std::move(*item));
    }
}

void WebSocketConnection::handle(WebSocketFrameParser::Item item) {
    using Kind = WebSocketFrameParser::Item::Kind;
    switch (item.kind) {
    case Kind::message:
    case Kind::pong:
        // The session keeps messages and matches pongs itself.
        return;
    case Kind::ping:
        writeFrame(WebSocketProtocol::pong, item.data);
        return;
    case Kind::close: {
        const std::optional<int> code = WebSocketProtocol::closeCode(item.data);
        if (!code) {
            fail(Failure::of(Failure::Kind::protocolViolation, true));
            return;
        }
        writeFrame(WebSocketProtocol::close,
                   QByteArrayView(item.data).first(qMin<qsizetype>(2, item.data.size())));
        if (onPeerClose) {
            onPeerClose(*code, item.data.mid(2));
        }
        Failure closed = Failure::of(Failure::Kind::peerClosed);
        closed.wasOpen = true;
        fail(closed);
        return;
    }
    case Kind::failure: {
        Failure failure;
        failure.wasOpen = true;
        switch (item.failure) {
        case WebSocketFrameParser::Failure::protocolViolation:
            failure.kind = Failure::Kind::protocolViolation;
            break;
        case WebSocketFrameParser::Failure::messageTooLarge:
            failure.kind = Failure::Kind::messageTooLarge;
            break;
        case WebSocketFrameParser::Failure::invalidText:
            failure.kind = Failure::Kind::invalidText;
            break;
        }
        fail(failure);
        return;
    }
    }
}

void WebSocketConnection::bytesWritten(qint64 count) {
    m_writtenBytes += count;
    while (!m_writes.empty() && m_writes.front().end <= m_writtenBytes) {
        WebSocketSession::complete(std::move(m_writes.front().handler), std::nullopt);
        m_writes.pop_front();
    }
}

void WebSocketConnection::socketError(QAbstractSocket::SocketError error) {
    if (m_stopped) {
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        disconnected();
        return;
    }
    Failure failure = Failure::of(Failure::Kind::socket);
    if (error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError ||
        error == QAbstractSocket::SslInvalidUserDataError || m_phase == Phase::securing) {
        failure.kind = Failure::Kind::tls;
        failure.tlsErrors = m_tlsErrors;
    }
    failure.socketError = error;
    failure.posixError = posixErrorOf(error);
    failure.wasOpen = m_phase == Phase::open;
    fail(failure);
}

void WebSocketConnection::disconnected() {
    if (m_stopped) {
        return;
    }
    Failure failure = Failure::of(Failure::Kind::ended);
    failure.socketError = QAbstractSocket::RemoteHostClosedError;
    if (m_phase == Phase::open) {
        // Complete frames already buffered still count; a close frame among them wins.
        failure.wasOpen = true;
        process();
    } else if (m_phase == Phase::securing) {
        failure.kind = Failure::Kind::tls;
        failure.tlsErrors = m_tlsErrors;
    }
    fail(failure);
}

void WebSocketConnection::receive(RelayWebSocket::ReceiveHandler handler) {
    if (m_stopped) {
        MainQueue::async([h = std::move(handler), e = m_terminalError] { h(e); });
        return;
    }
    if (m_session.receive(std::move(handler)) && m_phase == Phase::open) {
        process();
    }
}

void WebSocketConnection::send(Message message, RelayWebSocket::CompletionHandler handler) {
    if (m_stopped || m_phase != Phase::open) {
        WebSocketSession::complete(std::move(handler),
                                   m_stopped ? m_terminalError
                                             : PlatformError::url(PlatformError::cannotConnectToHost));
        return;
    }
    const QByteArray frame = WebSocketSession::messageFrame(message);
    m_queuedBytes += frame.size();
    m_writes.push_back({m_queuedBytes, std::move(handler)});
    m_socket->write(frame);
}

void WebSocketConnection::sendPing(RelayWebSocket::CompletionHandler handler) {
    if (m_stopped || m_phase != Phase::open) {
        WebSocketSession::complete(std::move(handler),
                                   m_stopped ? m_terminalError
                                             : PlatformError::url(PlatformError::cannotConnectToHost));
        return;
    }
    const WebSocketSession::Ping ping = m_session.ping(std::move(handler), m_options.pongTimeout, this);
    writeFrame(WebSocketProtocol::ping, ping.payload);
}

void WebSocketConnection::writeFrame(WebSocketProtocol::Opcode opcode, QByteArrayView payload) {
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    const QByteArray frame = WebSocketProtocol::encodeFrame(opcode, payload);
    m_queuedBytes += frame.size();
    m_socket->write(frame);
}

void WebSocketConnection::cancel(int closeCode, const QByteArray& reason) {
    if (!m_stopped && m_phase == Phase::open) {
        QByteArray payload;
        if (m_options.cancelSendsCodeAndReason) {
            payload = WebSocketProtocol::closePayload(WebSocketProtocol::sendableCloseCode(closeCode)) +
                      reason.left(maximumCloseReason);
        } else {
            payload = WebSocketProtocol::closePayload(WebSocketProtocol::closeNormal);
        }
        writeFrame(WebSocketProtocol::close, payload);
    }
    fail(Failure::of(Failure::Kind::cancelled));
}

void WebSocketConnection::fail(const Failure& failure) {
    stop(failure);
}

void WebSocketConnection::stop(const Failure& failure) {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_terminalError = errorFor ? errorFor(failure) : PlatformError::url(PlatformError::networkConnectionLost);
    m_taskState = State::completed;
    m_openTimer->stop();
    m_idleTimer->stop();
    // The owner hears why before any completion reports the end (a pin mismatch must reach the
    // client before the cancelled receive does).
    if (onStop) {
        onStop(failure, m_terminalError);
    }

    Failure aborted = Failure::of(Failure::Kind::sendAborted);
    aborted.wasOpen = failure.wasOpen;
    const PlatformError sendError = errorFor ? errorFor(aborted) : m_terminalError;
    for (PendingWrite& write : std::exchange(m_writes, {})) {
        WebSocketSession::complete(std::move(write.handler), sendError);
    }
    if (failure.kind == Failure::Kind::cancelled || failure.kind == Failure::Kind::peerClosed) {
        // Lets the close frame just written go out first.
        m_socket->disconnectFromHost();
    } else {
        m_socket->abort();
    }
    m_session.end(m_terminalError);
}

} // namespace vl
