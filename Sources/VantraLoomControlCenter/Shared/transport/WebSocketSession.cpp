#include "Shared/transport/WebSocketSession.h"

#include "platform/MainQueue.h"

#include <QTimer>
#include <QtEndian>

namespace vl {

// Answers one ping exactly once: the pong, a write failure, the end of the connection or the
// deadline, whichever comes first.
struct WebSocketSession::Finisher {
    RelayWebSocket::CompletionHandler handler;
    bool finished = false;

    void operator()(std::optional<PlatformError> error) {
        if (finished) {
            return;
        }
        finished = true;
        complete(std::move(handler), std::move(error));
    }
};

WebSocketSession::WebSocketSession(qint64 maximumMessageSize) : m_parser(maximumMessageSize) {}

WebSocketSession::~WebSocketSession() = default;

std::optional<WebSocketFrameParser::Item> WebSocketSession::next() {
    using Kind = WebSocketFrameParser::Item::Kind;
    while (true) {
        if (m_message) {
            if (!m_pendingRead) {
                return std::nullopt;
            }
            MainQueue::async([h = std::exchange(m_pendingRead, nullptr),
                              m = *std::exchange(m_message, std::nullopt)] { h(m); });
            continue;
        }
        std::optional<WebSocketFrameParser::Item> item = m_parser.next();
        if (!item) {
            return std::nullopt;
        }
        if (item->kind == Kind::message) {
            if (item->opcode == WebSocketProtocol::text) {
                m_message = Message(std::move(item->text));
            } else {
                m_message = Message(std::move(item->data));
            }
            continue;
        }
        if (item->kind == Kind::pong) {
            // A pong we did not ask for, or one whose ping has been answered already, is ignored.
            if (item->data.size() == 8) {
                const auto found = m_pongs.find(qFromBigEndian<quint64>(item->data.constData()));
                if (found != m_pongs.end()) {
                    std::shared_ptr<Finisher> finisher = found->second;
                    m_pongs.erase(found);
                    (*finisher)(std::nullopt);
                }
            }
            continue;
        }
        return item;
    }
}

bool WebSocketSession::receive(RelayWebSocket::ReceiveHandler handler) {
    if (m_pendingRead) {
        MainQueue::async(
            [h = std::move(handler)] { h(PlatformError::url(PlatformError::cannotParseResponse)); });
        return false;
    }
    m_pendingRead = std::move(handler);
    return true;
}

WebSocketSession::Ping WebSocketSession::ping(RelayWebSocket::CompletionHandler handler,
                                              std::chrono::milliseconds timeout, QObject* context) {
    const quint64 id = ++m_pings;
    auto finisher = std::make_shared<Finisher>();
    finisher->handler = std::move(handler);
    m_pongs[id] = finisher;
    QTimer::singleShot(timeout, context, [this, id, finisher] {
        m_pongs.erase(id);
        (*finisher)(PlatformError::url(PlatformError::timedOut));
    });
    Ping ping{id, QByteArray(8, Qt::Uninitialized)};
    qToBigEndian(id, ping.payload.data());
    return ping;
}

void WebSocketSession::failPing(quint64 id, const PlatformError& error) {
    const auto found = m_pongs.find(id);
    if (found != m_pongs.end()) {
        std::shared_ptr<Finisher> finisher = found->second;
        m_pongs.erase(found);
        (*finisher)(error);
    }
}

void WebSocketSession::end(const PlatformError& error) {
    if (m_pendingRead) {
        MainQueue::async([h = std::exchange(m_pendingRead, nullptr), error] { h(error); });
    }
    for (auto& [id, finisher] : std::exchange(m_pongs, {})) {
        (*finisher)(error);
    }
}

QByteArray WebSocketSession::messageFrame(const Message& message) {
    if (const auto* data = std::get_if<QByteArray>(&message)) {
        return WebSocketProtocol::encodeFrame(WebSocketProtocol::binary, *data);
    }
    return WebSocketProtocol::encodeFrame(WebSocketProtocol::text, std::get<QString>(message).toUtf8());
}

void WebSocketSession::complete(RelayWebSocket::CompletionHandler handler,
                                std::optional<PlatformError> error) {
    if (handler) {
        MainQueue::async([h = std::move(handler), e = std::move(error)] { h(e); });
    }
}

} // namespace vl
