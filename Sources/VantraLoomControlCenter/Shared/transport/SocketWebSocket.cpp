#include "Shared/transport/SocketWebSocket.h"

#include "platform/MainQueue.h"

#include <QTimer>

#include <cerrno>

namespace vl {

namespace {

// Owner callbacks run on the main thread after the work that produced them, whether or not the
// transport still exists by then.
void deliverOnMain(std::function<void()> call) {
    MainQueue::async(std::move(call));
}

} // namespace

SocketWebSocket::SocketWebSocket(const QUrl& url, double timeoutSeconds, QObject* parent)
    : SocketWebSocket(url.toString(QUrl::FullyEncoded), timeoutSeconds, parent) {}

SocketWebSocket::SocketWebSocket(const QString& url, double timeoutSeconds, QObject* parent)
    : QObject(parent), m_url(url), m_urlText(url),
      m_timeoutInterval(std::chrono::milliseconds(static_cast<qint64>(timeoutSeconds * 1000.0))),
      m_stream(new DirectTCPStream(this)), m_terminalError(PlatformError::url(PlatformError::cancelled)) {
    m_started.start();
}

SocketWebSocket::~SocketWebSocket() = default;

void SocketWebSocket::resume() {
    if (m_stopped || m_taskState.load() != State::suspended) {
        return;
    }
    m_taskState = State::running;
    m_started.restart();
    m_timeout = new QTimer(this);
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, &SocketWebSocket::expire);
    m_timeout->start(m_timeoutInterval);

    const QString host = m_url.host(QUrl::FullyEncoded);
    if (host.isEmpty()) {
        stop(DirectSocketError::make(PlatformError::badURL, Stage::resolve));
        return;
    }
    const int port = m_url.port(80);
    if (port < 0 || port > 65535) {
        stop(DirectSocketError::make(PlatformError::badURL, Stage::resolve));
        return;
    }
    m_stream->onReceive = [this](const QByteArray& bytes) { received(bytes); };
    m_stream->onEnd = [this](std::optional<PlatformError> error) { streamEnded(std::move(error)); };
    m_stream->open(host, static_cast<quint16>(port),
                   [this](std::optional<DirectTCPStream::OpenFailure> failure) { opened(failure); });
}

void SocketWebSocket::opened(std::optional<DirectTCPStream::OpenFailure> failure) {
    if (m_stopped) {
        return;
    }
    if (failure) {
        stop(DirectSocketError::open(*failure));
        return;
    }
    m_stage = Stage::upgrade;
    event(QStringLiteral("direct_tcp_connected"), {{QStringLiteral("durationMs"), elapsedMs()}});
    m_key = WebSocketProtocol::makeKey();
    m_stream->write(WebSocketProtocol::upgradeRequest(m_urlText, 80, m_key), nullptr);
    m_stream->setReading(true);
}

void SocketWebSocket::received(const QByteArray& bytes) {
    if (m_stopped) {
        return;
    }
    if (m_stage == Stage::upgrade) {
        m_head.append(bytes);
        upgrade();
    } else {
        m_session.append(bytes);
        process();
    }
}

void SocketWebSocket::upgrade() {
    const std::optional<qsizetype> end = WebSocketProtocol::headEnd(m_head);
    if (!end) {
        if (m_head.size() > WebSocketProtocol::maximumHeadSize) {
            stop(DirectSocketError::make(PlatformError::badServerResponse, Stage::upgrade));
        }
        return;
    }
    const std::optional<DirectHTTPHead> head = DirectHTTPHead::fromBytes(QByteArrayView(m_head).first(*end));
    if (!head) {
        stop(DirectSocketError::make(PlatformError::badServerResponse, Stage::upgrade));
        return;
    }
    event(QStringLiteral("direct_upgrade_response"),
          {{QStringLiteral("httpStatus"), QString::number(head->status)},
           {QStringLiteral("durationMs"), elapsedMs()}});
    if (!WebSocketProtocol::acceptsUpgrade(*head, m_key)) {
        stop(DirectSocketError::make(PlatformError::badServerResponse, Stage::upgrade, head->status));
        return;
    }
    // Frames that came in the same read as the head are the first frames.
    m_session.append(QByteArrayView(m_head).sliced(*end + 4));
    m_head.clear();
    m_stage = Stage::open;
    if (m_timeout) {
        m_timeout->stop();
        m_timeout->deleteLater();
        m_timeout = nullptr;
    }
    event(QStringLiteral("transport_metrics"),
          {{QStringLiteral("proxy"), QStringLiteral("false")}, {QStringLiteral("durationMs"), elapsedMs()}});
    deliverOnMain([open = onOpen] {
        if (open) {
            open();
        }
    });
    process();
}

void SocketWebSocket::process() {
    while (!m_stopped) {
        std::optional<WebSocketFrameParser::Item> item = m_session.next();
        if (!item) {
            break;
        }
        handle(std::move(*item));
    }
    if (!m_stopped) {
        m_stream->setReading(!m_session.holdsMessage());
    }
}

void SocketWebSocket::handle(WebSocketFrameParser::Item item) {
    using Kind = WebSocketFrameParser::Item::Kind;
    switch (item.kind) {
    case Kind::message:
    case Kind::pong:
        // The session keeps messages and matches pongs itself.
        return;
    case Kind::ping:
        writeFrame(WebSocketProtocol::pong, item.data);
        return;
    case Kind::close:
        peerClosed(item.data);
        return;
    case Kind::failure:
        switch (item.failure) {
        case WebSocketFrameParser::Failure::protocolViolation:
            failWithClose(WebSocketProtocol::closeProtocolError,
                          DirectSocketError::make(PlatformError::cannotParseResponse, m_stage));
            return;
        case WebSocketFrameParser::Failure::messageTooLarge:
            failWithClose(WebSocketProtocol::closeMessageTooBig,
                          DirectSocketError::make(PlatformError::dataLengthExceedsMaximum, Stage::open));
            return;
        case WebSocketFrameParser::Failure::invalidText:
            failWithClose(WebSocketProtocol::closeInvalidData,
                          DirectSocketError::make(PlatformError::cannotDecodeContentData, Stage::open));
            return;
        }
        return;
    }
}

void SocketWebSocket::peerClosed(const QByteArray& payload) {
    const std::optional<int> code = WebSocketProtocol::closeCode(payload);
    if (!code) {
        failWithClose(WebSocketProtocol::closeProtocolError,
                      DirectSocketError::make(PlatformError::cannotParseResponse, m_stage));
        return;
    }
    if (!WebSocketProtocol::isValidClosePayload(payload)) {
        // A code no endpoint may send, or a reason that is not UTF-8: nothing of it is echoed.
        writeFrame(WebSocketProtocol::close,
                   WebSocketProtocol::closePayload(WebSocketProtocol::closeProtocolError));
        deliverOnMain([closed = onClose] {
            if (closed) {
                closed(WebSocketProtocol::closeAbnormal);
            }
        });
        stop(PlatformError::url(PlatformError::networkConnectionLost));
        return;
    }
    writeFrame(WebSocketProtocol::close, QByteArrayView(payload).first(qMin<qsizetype>(2, payload.size())));
    deliverOnMain([closed = onClose, c = *code] {
        if (closed) {
            closed(c);
        }
    });
    stop(PlatformError::url(PlatformError::networkConnectionLost));
}

void SocketWebSocket::failWithClose(int code, const PlatformError& error) {
    writeFrame(WebSocketProtocol::close, WebSocketProtocol::closePayload(code));
    stop(error);
}

void SocketWebSocket::writeFrame(WebSocketProtocol::Opcode opcode, QByteArrayView payload) {
    if (m_stream->phase() == DirectTCPStream::Phase::open) {
        m_stream->write(WebSocketProtocol::encodeFrame(opcode, payload), nullptr);
    }
}

void SocketWebSocket::streamEnded(std::optional<PlatformError> error) {
    if (m_stopped) {
        return;
    }
    const PlatformError ended = DirectSocketError::ended(error, m_stage);
    if (m_stage == Stage::open) {
        // Complete frames already buffered still count; a close frame among them wins.
        process();
    }
    stop(ended);
}

void SocketWebSocket::receive(ReceiveHandler completionHandler) {
    if (m_stopped) {
        deliverOnMain([h = std::move(completionHandler), e = m_terminalError] { h(e); });
        return;
    }
    if (m_session.receive(std::move(completionHandler)) && m_stage == Stage::open) {
        process();
    }
}

void SocketWebSocket::send(Message message, CompletionHandler completionHandler) {
    if (m_stopped) {
        WebSocketSession::complete(std::move(completionHandler), m_terminalError);
        return;
    }
    if (m_stage != Stage::open) {
        WebSocketSession::complete(std::move(completionHandler),
                                   PlatformError::url(PlatformError::cannotConnectToHost));
        return;
    }
    if (m_stream->phase() != DirectTCPStream::Phase::open) {
        WebSocketSession::complete(std::move(completionHandler),
                                   DirectSocketError::ended(PlatformError::posix(ENOTCONN), Stage::open));
        return;
    }
    auto written = [h = std::move(completionHandler)](std::optional<PlatformError> error) {
        std::optional<PlatformError> failure;
        if (error) {
            failure = DirectSocketError::ended(error, Stage::open);
        }
        WebSocketSession::complete(h, failure);
    };
    m_stream->write(WebSocketSession::messageFrame(message), std::move(written));
}

void SocketWebSocket::sendPing(CompletionHandler pongReceiveHandler) {
    if (m_stopped || m_stage != Stage::open) {
        WebSocketSession::complete(std::move(pongReceiveHandler),
                                   m_stopped ? m_terminalError
                                             : PlatformError::url(PlatformError::cannotConnectToHost));
        return;
    }
    const WebSocketSession::Ping ping = m_session.ping(std::move(pongReceiveHandler), m_pongTimeout, this);
    if (m_stream->phase() == DirectTCPStream::Phase::open) {
        m_stream->write(WebSocketProtocol::encodeFrame(WebSocketProtocol::ping, ping.payload),
                        // The stream is ours: its completions never outlive this object.
                        [this, id = ping.id](std::optional<PlatformError> error) {
                            if (error) {
                                m_session.failPing(id, DirectSocketError::ended(error, Stage::open));
                            }
                        });
    } else {
        m_session.failPing(ping.id, DirectSocketError::ended(PlatformError::posix(ENOTCONN), Stage::open));
    }
}

void SocketWebSocket::cancel(int closeCode, const QByteArray& reason) {
    Q_UNUSED(reason);
    if (m_stage == Stage::open && !m_stopped) {
        writeFrame(WebSocketProtocol::close,
                   WebSocketProtocol::closePayload(WebSocketProtocol::sendableCloseCode(closeCode)));
    }
    stop(PlatformError::url(PlatformError::cancelled));
}

void SocketWebSocket::expire() {
    if (m_stopped) {
        return;
    }
    Stage stage = m_stage;
    if (stage == Stage::connect && m_stream->phase() == DirectTCPStream::Phase::resolving) {
        stage = Stage::resolve;
    }
    stop(DirectSocketError::make(PlatformError::timedOut, stage));
}

void SocketWebSocket::stop(const PlatformError& error) {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_terminalError = error;
    m_taskState = State::completed;
    if (m_timeout) {
        m_timeout->stop();
        m_timeout->deleteLater();
        m_timeout = nullptr;
    }
    m_stream->close();
    m_session.end(error);
}

void SocketWebSocket::event(const QString& name, EventFields fields) {
    deliverOnMain([handler = onEvent, name, fields = std::move(fields)] {
        if (handler) {
            handler(name, fields);
        }
    });
}

QString SocketWebSocket::elapsedMs() const {
    return QString::number(m_started.elapsed());
}

} // namespace vl
