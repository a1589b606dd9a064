#include "Shared/transport/DirectWebSocket.h"

#include "Shared/transport/DirectSocketError.h"
#include "platform/MainQueue.h"

#include <QNetworkProxyFactory>

#include <cerrno>

namespace vl {

namespace {

WebSocketConnection::Options connectionOptions(const QString& url,
                                               const DirectWebSocket::Parameters& parameters) {
    WebSocketConnection::Options options;
    options.url = QUrl(url);
    options.urlText = url;
    options.url.setScheme(parameters.secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    if (parameters.secure && !parameters.fingerprint.isEmpty()) {
        options.pin = parameters.fingerprint;
    }
    options.openTimeout = parameters.openTimeout;
    options.pongTimeout = parameters.pongTimeout;
    options.additionalCertificateAuthorities = parameters.additionalCertificateAuthorities;
    return options;
}

} // namespace

DirectWebSocket::Parameters DirectWebSocket::parameters(const QString& fingerprint, bool secure) {
    Parameters parameters;
    parameters.fingerprint = fingerprint;
    parameters.secure = secure;
    parameters.proxyQuery = [](const QNetworkProxyQuery& query) {
        return QNetworkProxyFactory::proxyForQuery(query);
    };
    return parameters;
}

PlatformError DirectWebSocket::routeError(int code, const QString& message) {
    return PlatformError(routeErrorDomain, code, {{PlatformError::localizedDescriptionKey, message}});
}

DirectWebSocket::DirectWebSocket(const QUrl& url, Parameters parameters, QObject* parent)
    : DirectWebSocket(url.toString(QUrl::FullyEncoded), std::move(parameters), parent) {}

DirectWebSocket::DirectWebSocket(const QString& url, Parameters parameters, QObject* parent)
    : QObject(parent), m_url(url), m_parameters(std::move(parameters)),
      m_connection(new WebSocketConnection(connectionOptions(url, m_parameters), this)) {
    m_connection->errorFor = [this](const WebSocketConnection::Failure& failure) {
        return errorFor(failure);
    };
    m_connection->onOpen = [this] {
        postEvent(QStringLiteral("transport_metrics"), {{QStringLiteral("proxy"), QStringLiteral("false")}});
        MainQueue::async([open = onOpen] {
            if (open) {
                open();
            }
        });
    };
    m_connection->onPeerClose = [this](int code, const QByteArray&) {
        MainQueue::async([closed = onClose, code] {
            if (closed) {
                closed(code);
            }
        });
    };
}

DirectWebSocket::~DirectWebSocket() = default;

void DirectWebSocket::resume() {
    if (m_connection->state() != State::suspended) {
        return;
    }
    // Decide the route before a single packet leaves: no proxy is chosen here, so a configuration
    // that still names one for this URL is a route this transport must refuse.
    QUrl probe = m_url;
    probe.setScheme(m_parameters.secure ? QStringLiteral("https") : QStringLiteral("http"));
    const QList<QNetworkProxy> proxies =
        m_parameters.proxyQuery ? m_parameters.proxyQuery(QNetworkProxyQuery(probe)) : QList<QNetworkProxy>{};
    if (proxies.isEmpty()) {
        WebSocketConnection::Failure failure =
            WebSocketConnection::Failure::of(WebSocketConnection::Failure::Kind::route);
        failure.routeCode = unverifiedRouteCode;
        m_connection->fail(failure);
        return;
    }
    const QNetworkProxy::ProxyType type = proxies.first().type();
    if (type != QNetworkProxy::NoProxy && type != QNetworkProxy::DefaultProxy) {
        postEvent(QStringLiteral("transport_metrics"), {{QStringLiteral("proxy"), QStringLiteral("true")}});
        WebSocketConnection::Failure failure =
            WebSocketConnection::Failure::of(WebSocketConnection::Failure::Kind::route);
        failure.routeCode = proxyRouteCode;
        m_connection->fail(failure);
        return;
    }
    m_connection->resume();
}

void DirectWebSocket::cancel(int closeCode, const QByteArray& reason) {
    m_connection->cancel(closeCode, reason);
}

void DirectWebSocket::receive(ReceiveHandler completionHandler) {
    m_connection->receive(std::move(completionHandler));
}

void DirectWebSocket::send(Message message, CompletionHandler completionHandler) {
    m_connection->send(std::move(message), std::move(completionHandler));
}

void DirectWebSocket::sendPing(CompletionHandler pongReceiveHandler) {
    m_connection->sendPing(std::move(pongReceiveHandler));
}

void DirectWebSocket::postEvent(const QString& name, const EventFields& fields) {
    MainQueue::async([handler = onEvent, name, fields] {
        if (handler) {
            handler(name, fields);
        }
    });
}

PlatformError DirectWebSocket::errorFor(const WebSocketConnection::Failure& failure) const {
    using Kind = WebSocketConnection::Failure::Kind;
    switch (failure.kind) {
    case Kind::cancelled:
        return PlatformError::url(PlatformError::cancelled);
    case Kind::invalidRequest:
        return PlatformError::url(PlatformError::badURL);
    case Kind::timedOut:
        return PlatformError::url(PlatformError::timedOut);
    case Kind::route:
        return failure.routeCode == proxyRouteCode
                   ? routeError(proxyRouteCode,
                                QStringLiteral("Direct connection refused a system proxy route"))
                   : routeError(unverifiedRouteCode,
                                QStringLiteral("Could not verify the direct connection route"));
    case Kind::tls:
    case Kind::pinMismatch:
        return PlatformError::url(PlatformError::secureConnectionFailed);
    case Kind::socket:
        switch (failure.posixError) {
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
            // The failure texts tell a closed port from an address without a route by it.
            return PlatformError::url(PlatformError::cannotConnectToHost, {},
                                      PlatformError::posix(failure.posixError));
        default:
            break;
        }
        if (failure.socketError == QAbstractSocket::HostNotFoundError) {
            return PlatformError::url(PlatformError::cannotFindHost);
        }
        if (failure.posixError != 0) {
            return PlatformError::posix(failure.posixError);
        }
        if (failure.socketError == QAbstractSocket::NetworkError) {
            return PlatformError::url(PlatformError::cannotConnectToHost);
        }
        return PlatformError::url(PlatformError::networkConnectionLost);
    case Kind::badResponse:
        // The status lets the failure text name what answered instead of a WebSocket.
        return failure.httpStatus ? PlatformError::url(PlatformError::badServerResponse,
                                                       {{DirectSocketError::httpStatusKey,
                                                         QVariant::fromValue(*failure.httpStatus)}})
                                  : PlatformError::url(PlatformError::badServerResponse);
    case Kind::protocolViolation:
        return PlatformError::url(PlatformError::cannotParseResponse);
    case Kind::messageTooLarge:
        return PlatformError::url(PlatformError::dataLengthExceedsMaximum);
    case Kind::invalidText:
        return PlatformError::url(PlatformError::cannotDecodeContentData);
    case Kind::peerClosed:
    case Kind::invalidClose:
    case Kind::ended:
        return PlatformError::url(PlatformError::networkConnectionLost);
    case Kind::sendAborted:
        return PlatformError::posix(ECANCELED);
    }
    return PlatformError::url(PlatformError::unknown);
}

} // namespace vl
