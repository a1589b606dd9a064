#include "Shared/transport/WebSocketConnection.h"

#include "Shared/profile/CertificatePin.h"
#include "platform/MainQueue.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

namespace vl {

namespace {

constexpr qsizetype readChunk = 65536;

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

// What Qt would have called the errno of a failed connect, for the transports that map its errors.
QAbstractSocket::SocketError socketErrorOf(int posixError) {
    switch (posixError) {
    case ECONNREFUSED:
        return QAbstractSocket::ConnectionRefusedError;
    case ETIMEDOUT:
        return QAbstractSocket::SocketTimeoutError;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
        return QAbstractSocket::NetworkError;
    case EACCES:
    case EPERM:
        return QAbstractSocket::SocketAccessError;
    default:
        return QAbstractSocket::UnknownSocketError;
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
    const auto port = static_cast<quint16>(m_options.url.port(secure ? 443 : 80));
    if (usesProxy()) {
        m_socket->connectToHost(host, port);
        return;
    }
    m_socket->setPeerVerifyName(host);
    m_stream = new DirectTCPStream(this);
    m_stream->open(host, port,
                   [this](std::optional<DirectTCPStream::OpenFailure> failure) { streamOpened(failure); });
}

void WebSocketConnection::streamOpened(std::optional<DirectTCPStream::OpenFailure> failure) {
    if (m_stopped) {
        return;
    }
    DirectTCPStream* stream = std::exchange(m_stream, nullptr);
    stream->deleteLater();
    if (failure) {
        Failure refused = Failure::of(Failure::Kind::socket);
        if (failure->kind == DirectTCPStream::OpenFailure::Kind::resolve) {
            refused.socketError = QAbstractSocket::HostNotFoundError;
        } else {
            refused.posixError = failure->code;
            refused.socketError = socketErrorOf(failure->code);
        }
        fail(refused);
        return;
    }
    const int fd = stream->takeDescriptor();
    if (fd < 0 || !m_socket->setSocketDescriptor(fd)) {
        if (fd >= 0) {
            ::close(fd);
        }
        fail(Failure::of(Failure::Kind::socket));
        return;
    }
    connected();
}

void WebSocketConnection::progressed() {
    if (m_phase != Phase::open && m_idleTimer->isActive()) {
        m_idleTimer->start();
    }
}

void WebSocketConnection::connected() {
    if (m_stopped || m_phase != Phase::connecting) {
        return;
    }
    progressed();
    // Small frames (a key press, the answer to a challenge) must leave at once, not wait for the
    // acknowledgement of the previous write.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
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
    const QString url =
        m_options.urlText.isEmpty() ? m_options.url.toString(QUrl::FullyEncoded) : m_options.urlText;
    const QByteArray request =
        WebSocketProtocol::upgradeRequest(url, secure ? 443 : 80, m_key, m_options.extraHeaders);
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
    for (HeldOperation& held : std::exchange(m_held, {})) {
        if (held.message) {
            send(std::move(*held.message), std::move(held.handler));
        } else {
            sendPing(std::move(held.handler));
        }
    }
    process();
}

void WebSocketConnection::process() {
    while (!m_stopped) {
        std::optional<WebSocketFrameParser::Item> item = m_session.next();
        if (!item) {
            if (m_session.holdsMessage()) {
                // Read only while no message waits: what stays in the socket slows the server down.
                break;
            }
            if (m_socket->bytesAvailable() > 0) {
                m_session.append(m_socket->read(readChunk));
                continue;
            }
            if (m_ended) {
                // Every complete frame sent before the end of the stream is out.
                fail(*m_ended);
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
            failWithClose(WebSocketProtocol::closeProtocolError,
                          Failure::of(Failure::Kind::protocolViolation, true));
            return;
        }
        if (!WebSocketProtocol::isValidClosePayload(item.data)) {
            // A code no endpoint may send, or a reason that is not UTF-8: nothing of it is echoed.
            writeFrame(WebSocketProtocol::close,
                       WebSocketProtocol::closePayload(WebSocketProtocol::closeProtocolError));
            if (onPeerClose) {
                onPeerClose(WebSocketProtocol::closeAbnormal, {});
            }
            fail(Failure::of(Failure::Kind::invalidClose, true));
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
        switch (item.failure) {
        case WebSocketFrameParser::Failure::protocolViolation:
            failWithClose(WebSocketProtocol::closeProtocolError,
                          Failure::of(Failure::Kind::protocolViolation, true));
            return;
        case WebSocketFrameParser::Failure::messageTooLarge:
            failWithClose(WebSocketProtocol::closeMessageTooBig,
                          Failure::of(Failure::Kind::messageTooLarge, true));
            return;
        case WebSocketFrameParser::Failure::invalidText:
            failWithClose(WebSocketProtocol::closeInvalidData, Failure::of(Failure::Kind::invalidText, true));
            return;
        }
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
    if (isEnding()) {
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
    if (isEnding()) {
        return;
    }
    Failure failure = Failure::of(Failure::Kind::ended);
    failure.socketError = QAbstractSocket::RemoteHostClosedError;
    if (m_phase == Phase::open) {
        // Complete frames received before the end still reach the owner, in order and however
        // slowly it reads, and a close frame among them wins: the end counts once they are out.
        failure.wasOpen = true;
        m_ended = failure;
        process();
        return;
    }
    if (m_phase == Phase::securing) {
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

bool WebSocketConnection::admitWrite(std::optional<Message>& message,
                                     RelayWebSocket::CompletionHandler& handler) {
    if (!m_stopped && m_phase != Phase::open && m_options.holdUntilOpen) {
        m_held.push_back({std::move(message), std::move(handler)});
        return false;
    }
    if (!m_stopped && m_ended) {
        WebSocketSession::complete(std::move(handler), abortedSendError(true));
        return false;
    }
    if (m_stopped || m_phase != Phase::open) {
        WebSocketSession::complete(std::move(handler),
                                   m_stopped ? m_terminalError
                                             : PlatformError::url(PlatformError::cannotConnectToHost));
        return false;
    }
    return true;
}

void WebSocketConnection::send(Message message, RelayWebSocket::CompletionHandler handler) {
    std::optional<Message> pending(std::move(message));
    if (!admitWrite(pending, handler)) {
        return;
    }
    const QByteArray frame = WebSocketSession::messageFrame(*pending);
    m_queuedBytes += frame.size();
    m_writes.push_back({m_queuedBytes, std::move(handler)});
    m_socket->write(frame);
}

void WebSocketConnection::sendPing(RelayWebSocket::CompletionHandler handler) {
    std::optional<Message> noMessage;
    if (!admitWrite(noMessage, handler)) {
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
    if (opcode == WebSocketProtocol::close) {
        m_closeSent = true;
    }
}

void WebSocketConnection::failWithClose(int code, const Failure& failure) {
    writeFrame(WebSocketProtocol::close, WebSocketProtocol::closePayload(code));
    fail(failure);
}

PlatformError WebSocketConnection::abortedSendError(bool wasOpen) const {
    Failure aborted = Failure::of(Failure::Kind::sendAborted);
    aborted.wasOpen = wasOpen;
    return errorFor ? errorFor(aborted) : m_terminalError;
}

void WebSocketConnection::cancel(int closeCode, const QByteArray& reason) {
    if (!m_stopped && m_phase == Phase::open) {
        QByteArray payload;
        if (m_options.cancelSendsCodeAndReason) {
            payload = WebSocketProtocol::closePayload(WebSocketProtocol::sendableCloseCode(closeCode)) +
                      WebSocketProtocol::closeReason(reason, WebSocketProtocol::maximumCloseReason);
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

    const PlatformError sendError = abortedSendError(failure.wasOpen);
    for (PendingWrite& write : std::exchange(m_writes, {})) {
        WebSocketSession::complete(std::move(write.handler), sendError);
    }
    for (HeldOperation& held : std::exchange(m_held, {})) {
        WebSocketSession::complete(std::move(held.handler), m_terminalError);
    }
    if (m_stream) {
        m_stream->close();
    }
    if (m_closeSent || failure.kind == Failure::Kind::cancelled ||
        failure.kind == Failure::Kind::peerClosed) {
        // Lets the close frame just written go out first.
        m_socket->disconnectFromHost();
    } else {
        m_socket->abort();
    }
    m_session.end(m_terminalError);
}

} // namespace vl
