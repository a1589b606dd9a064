#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/transport/RelayWebSocket.h"
#include "Shared/transport/WebSocketConnection.h"

#include <QMap>
#include <QNetworkProxyQuery>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>

namespace vl {

// What the relay transport learnt about its one HTTP transaction (the upgrade).
struct TransportMetrics {
    bool proxy = false;
    qint64 durationMs = 0;
    // The transaction's protocol ("http/1.1") once an answer came.
    std::optional<QString> networkProtocol;
    std::optional<qint64> httpStatus;

    // The fields of the "transport_metrics" event: "proxy", "durationMs", and when known
    // "protocol" and "httpStatus".
    QMap<QString, QString> fields() const;
};

// The relay transport: our own RFC 6455 client over TLS (or plain TCP for ws relays), in the role
// the platform's URL-session WebSocket task plays, so that the pin is checked on the leaf
// certificate before a byte of the request (which may carry the room key) is sent and every metric
// is known. Its session is ephemeral: no cookies, caches or credentials are kept.
//
// The relay client drives it through RelayWebSocket and hears the rest through the hooks, which
// stand for the URL session's delegate calls. All of them run on the main thread, asynchronously,
// in the order the transport produced them.
class RelayWebSocketTask final : public QObject, public RelayWebSocket {
    Q_OBJECT
public:
    static constexpr const char* roomKeyHeader = "X-Vantraloom-Room-Key";

    using ProxyQuery = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;

    // The session configuration of a relay connection.
    struct Configuration {
        // No proxy at all, whatever the system says.
        bool bypassProxy = false;
        // While opening: the longest time without progress before the task fails with timedOut.
        // Also how long a ping waits for its pong.
        std::chrono::milliseconds requestTimeout{12000};
        // The system proxy for a URL (QNetworkProxyFactory::systemProxyForQuery by default).
        ProxyQuery proxyQuery;
        QList<QSslCertificate> additionalCertificateAuthorities; // tests
    };

    // The request of a relay connection.
    struct Request {
        QUrl url;
        // The URL as written; the request target and Host header come from it (the url's encoded
        // form when empty).
        QString urlText;
        // From resume() to the accepted upgrade.
        std::chrono::milliseconds timeout{60000};
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    // Ephemeral; the system proxy is bypassed when the stored URL's host is a private IPv4 address
    // or the profile is a direct connection; a 12-second request time-out.
    static Configuration sessionConfiguration(const ConnectionSettings& settings);
    // The trimmed relay URL, a 60-second time-out and, for a hosted room reached over wss with a
    // secret, the room-key header carrying the secret as stored. No other profile sends its secret
    // in a header.
    static Request request(const ConnectionSettings& settings);
    // The pin checked on the leaf: the normalised fingerprint, when it is not empty and the URL
    // that is dialled (the trimmed one) is wss.
    static std::optional<QString> pin(const ConnectionSettings& settings);

    RelayWebSocketTask(Configuration configuration, Request request, std::optional<QString> pin,
                       QObject* parent = nullptr);
    // The three above, from a profile.
    explicit RelayWebSocketTask(const ConnectionSettings& settings, QObject* parent = nullptr);
    ~RelayWebSocketTask() override;

    State state() const override { return m_connection->state(); }
    void resume() override;
    // Sends a close frame with the code and the reason (at most 123 bytes), then ends with the
    // cancelled error.
    void cancel(int closeCode, const QByteArray& reason = {}) override;
    void receive(ReceiveHandler completionHandler) override;
    void send(Message message, CompletionHandler completionHandler) override;
    void sendPing(CompletionHandler pongReceiveHandler) override;

    // The status of the upgrade answer, once one came.
    std::optional<qint64> responseStatus() const { return m_responseStatus; }

    // The delegate calls, set before resume().
    // The upgrade was accepted; the subprotocol is always empty (none is offered).
    std::function<void(const QString& protocol)> onOpen;
    // The server closed with a close frame: its code (1005 without one) and reason bytes.
    std::function<void(int code, const QByteArray& reason)> onClose;
    // The task has ended: no error after the server's close frame, the error otherwise.
    std::function<void(std::optional<PlatformError> error)> onComplete;
    // Once per task, when its transaction ended (upgrade answered, or the task failed before).
    std::function<void(const TransportMetrics& metrics)> onMetrics;
    // The leaf certificate did not match the pin: the client fails with "TLS fingerprint
    // mismatch". The task then completes with the cancelled error.
    std::function<void()> onPinMismatch;

private:
    PlatformError errorFor(const WebSocketConnection::Failure& failure) const;
    void reportMetrics();

    Configuration m_configuration;
    Request m_request;
    WebSocketConnection* m_connection;
    std::optional<qint64> m_responseStatus;
    bool m_metricsReported = false;
};

} // namespace vl
