#pragma once

#include "Shared/transport/DirectRelayWebSocket.h"
#include "Shared/transport/WebSocketConnection.h"

#include <QNetworkProxyQuery>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>

namespace vl {

// The transport of a direct connection to a LAN Host whose URL is wss: our RFC 6455 client over
// TLS. What sets it apart:
// - it refuses a route through a proxy (a direct connection must really be direct): it prefers no
//   proxy, and when the proxy configuration still routes the URL through one it ends with the route
//   error 1, when it gives no route at all with the route error 2;
// - with a fingerprint, the leaf certificate's SHA-256 must equal it and a match is accepted
//   without the system's trust evaluation; without one the system's verification decides. The
//   upgrade request is written only after that check;
// - it gives up on a connection not open after 10 seconds and on a ping without pong after 10;
// - every completion and callback runs on the main thread, asynchronously.
// Errors: URL errors with empty user info (a refused or unreachable connection carries the POSIX
// error underneath), POSIX errors, and the route errors of the domain "VantraLoom.DirectConnection".
class DirectWebSocket final : public QObject, public DirectRelayWebSocket {
    Q_OBJECT
public:
    static inline const QString routeErrorDomain = QStringLiteral("VantraLoom.DirectConnection");
    static constexpr int proxyRouteCode = 1;
    static constexpr int unverifiedRouteCode = 2;

    // The proxies the configuration names for a query, first choice first.
    using ProxyQuery = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;

    struct Parameters {
        // Normalised letters and digits in lower case; empty: no pin.
        QString fingerprint;
        // False: no TLS layer (the client always asks for TLS).
        bool secure = true;
        // Which route the configuration gives this URL. The system proxy is not used by preference;
        // a proxy the application's configuration imposes (QNetworkProxyFactory::proxyForQuery)
        // cannot be avoided, so such a route is refused.
        ProxyQuery proxyQuery;
        std::chrono::milliseconds openTimeout{10000};
        std::chrono::milliseconds pongTimeout{10000};
        // Certificate authorities trusted besides the system's (tests).
        QList<QSslCertificate> additionalCertificateAuthorities;
    };

    static Parameters parameters(const QString& fingerprint, bool secure);
    // An error of routeErrorDomain with `message` as its description.
    static PlatformError routeError(int code, const QString& message);

    // `url` as written: the upgrade request names its path and host exactly so.
    DirectWebSocket(const QString& url, Parameters parameters, QObject* parent = nullptr);
    DirectWebSocket(const QUrl& url, Parameters parameters, QObject* parent = nullptr);
    ~DirectWebSocket() override;

    State state() const override { return m_connection->state(); }
    void resume() override;
    // Ends with the cancelled error; the code and reason are not sent (a plain normal closure is).
    void cancel(int closeCode, const QByteArray& reason = {}) override;
    void receive(ReceiveHandler completionHandler) override;
    void send(Message message, CompletionHandler completionHandler) override;
    void sendPing(CompletionHandler pongReceiveHandler) override;

private:
    PlatformError errorFor(const WebSocketConnection::Failure& failure) const;
    void postEvent(const QString& name, const EventFields& fields);

    QUrl m_url;
    Parameters m_parameters;
    WebSocketConnection* m_connection;
};

} // namespace vl
