#include "Shared/transport/RelayWebSocketTask.h"

#include "Shared/profile/LANConnection.h"
#include "platform/MainQueue.h"
#include "platform/URLComponents.h"

#include <QNetworkProxyFactory>

#include <cerrno>

namespace vl {

namespace {

template <typename... Args, typename F> void post(const F& hook, Args... args) {
    MainQueue::async([hook, args...] {
        if (hook) {
            hook(args...);
        }
    });
}

QNetworkProxy routeFor(const RelayWebSocketTask::Configuration& configuration, const QUrl& url) {
    if (configuration.bypassProxy || !configuration.proxyQuery) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    QUrl probe = url;
    probe.setScheme(url.scheme().toLower() == QLatin1String("wss") ? QStringLiteral("https")
                                                                   : QStringLiteral("http"));
    const QList<QNetworkProxy> proxies = configuration.proxyQuery(QNetworkProxyQuery(probe));
    if (proxies.isEmpty() || proxies.first().type() == QNetworkProxy::DefaultProxy) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return proxies.first();
}

PlatformError certificateError(const QList<QSslError>& errors) {
    for (const QSslError& error : errors) {
        switch (error.error()) {
        case QSslError::CertificateExpired:
            return PlatformError::url(PlatformError::serverCertificateHasBadDate);
        case QSslError::CertificateNotYetValid:
            return PlatformError::url(PlatformError::serverCertificateNotYetValid);
        default:
            break;
        }
    }
    return errors.isEmpty() ? PlatformError::url(PlatformError::secureConnectionFailed)
                            : PlatformError::url(PlatformError::serverCertificateUntrusted);
}

} // namespace

QMap<QString, QString> TransportMetrics::fields() const {
    QMap<QString, QString> fields{
        {QStringLiteral("proxy"), proxy ? QStringLiteral("true") : QStringLiteral("false")},
        {QStringLiteral("durationMs"), QString::number(durationMs)}};
    if (networkProtocol) {
        fields.insert(QStringLiteral("protocol"), *networkProtocol);
    }
    if (httpStatus) {
        fields.insert(QStringLiteral("httpStatus"), QString::number(*httpStatus));
    }
    return fields;
}

RelayWebSocketTask::Configuration
RelayWebSocketTask::sessionConfiguration(const ConnectionSettings& settings) {
    Configuration configuration;
    const std::optional<URLComponents> stored = URLComponents::fromString(settings.relayURL);
    const QString host = stored && stored->host() ? *stored->host() : QString();
    configuration.bypassProxy = LANConnection::isPrivate(host) || settings.isDirectConnection();
    configuration.proxyQuery = [](const QNetworkProxyQuery& query) {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    };
    return configuration;
}

RelayWebSocketTask::Request RelayWebSocketTask::request(const ConnectionSettings& settings) {
    Request request;
    request.urlText = settings.relayURL.trimmed();
    request.url = QUrl(request.urlText, QUrl::StrictMode);
    if (request.url.scheme().toLower() == QLatin1String("wss") && settings.isHostedRoom() &&
        !settings.secret.isEmpty()) {
        request.headers.append({QByteArray(roomKeyHeader), settings.secret.toUtf8()});
    }
    return request;
}

std::optional<QString> RelayWebSocketTask::pin(const ConnectionSettings& settings) {
    const QString fingerprint = settings.normalizedFingerprint();
    // The URL that is dialled decides, not the stored text: a stored URL with a leading space
    // must not slip past the pin.
    if (fingerprint.isEmpty() || !settings.relayURL.trimmed().toLower().startsWith(QLatin1String("wss://"))) {
        return std::nullopt;
    }
    return fingerprint;
}

RelayWebSocketTask::RelayWebSocketTask(Configuration configuration, Request request,
                                       std::optional<QString> pin, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_request(std::move(request)) {
    WebSocketConnection::Options options;
    options.url = m_request.url;
    options.urlText = m_request.urlText;
    // The URL session's task keeps sends and pings until it is open; its opening may take longer
    // than the client's ping interval.
    options.holdUntilOpen = true;
    if (m_request.url.scheme().toLower() == QLatin1String("wss")) {
        options.pin = std::move(pin);
    }
    options.proxy = routeFor(m_configuration, m_request.url);
    options.extraHeaders = m_request.headers;
    options.openTimeout = m_request.timeout;
    options.idleTimeout = m_configuration.requestTimeout;
    options.pongTimeout = m_configuration.requestTimeout;
    options.cancelSendsCodeAndReason = true;
    options.additionalCertificateAuthorities = m_configuration.additionalCertificateAuthorities;
    m_connection = new WebSocketConnection(std::move(options), this);

    m_connection->errorFor = [this](const WebSocketConnection::Failure& failure) {
        return errorFor(failure);
    };
    m_connection->onResponseHead = [this](qint64 status) {
        m_responseStatus = status;
        reportMetrics();
    };
    m_connection->onOpen = [this] { post(onOpen, QString()); };
    m_connection->onPeerClose = [this](int code, const QByteArray& reason) { post(onClose, code, reason); };
    m_connection->onStop = [this](const WebSocketConnection::Failure& failure, const PlatformError& error) {
        if (failure.kind == WebSocketConnection::Failure::Kind::pinMismatch) {
            post(onPinMismatch);
        }
        reportMetrics();
        if (failure.kind == WebSocketConnection::Failure::Kind::peerClosed) {
            post(onComplete, std::optional<PlatformError>());
        } else {
            post(onComplete, std::optional<PlatformError>(error));
        }
    };
}

RelayWebSocketTask::RelayWebSocketTask(const ConnectionSettings& settings, QObject* parent)
    : RelayWebSocketTask(sessionConfiguration(settings), request(settings), pin(settings), parent) {}

RelayWebSocketTask::~RelayWebSocketTask() = default;

void RelayWebSocketTask::reportMetrics() {
    if (m_metricsReported || m_connection->state() == State::suspended) {
        return;
    }
    m_metricsReported = true;
    TransportMetrics metrics;
    metrics.proxy = m_connection->usesProxy();
    metrics.durationMs = m_connection->elapsedMs();
    if (m_responseStatus) {
        metrics.networkProtocol = QStringLiteral("http/1.1");
        metrics.httpStatus = m_responseStatus;
    }
    post(onMetrics, metrics);
}

void RelayWebSocketTask::resume() {
    m_connection->resume();
}

void RelayWebSocketTask::cancel(int closeCode, const QByteArray& reason) {
    m_connection->cancel(closeCode, reason);
}

void RelayWebSocketTask::receive(ReceiveHandler completionHandler) {
    m_connection->receive(std::move(completionHandler));
}

void RelayWebSocketTask::send(Message message, CompletionHandler completionHandler) {
    m_connection->send(std::move(message), std::move(completionHandler));
}

void RelayWebSocketTask::sendPing(CompletionHandler pongReceiveHandler) {
    m_connection->sendPing(std::move(pongReceiveHandler));
}

PlatformError RelayWebSocketTask::errorFor(const WebSocketConnection::Failure& failure) const {
    using Kind = WebSocketConnection::Failure::Kind;
    switch (failure.kind) {
    case Kind::cancelled:
    case Kind::pinMismatch:
    case Kind::route:
        return PlatformError::url(PlatformError::cancelled);
    case Kind::invalidRequest:
        return PlatformError::url(PlatformError::badURL);
    case Kind::timedOut:
        return PlatformError::url(PlatformError::timedOut);
    case Kind::tls:
        return certificateError(failure.tlsErrors);
    case Kind::socket:
        switch (failure.socketError) {
        case QAbstractSocket::HostNotFoundError:
        case QAbstractSocket::ProxyNotFoundError:
            return PlatformError::url(PlatformError::cannotFindHost);
        case QAbstractSocket::ConnectionRefusedError:
            return PlatformError::url(PlatformError::cannotConnectToHost, {},
                                      PlatformError::posix(ECONNREFUSED));
        case QAbstractSocket::SocketTimeoutError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
            return PlatformError::url(PlatformError::timedOut);
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyAuthenticationRequiredError:
        case QAbstractSocket::ProxyProtocolError:
        case QAbstractSocket::NetworkError:
            return PlatformError::url(PlatformError::cannotConnectToHost);
        default:
            return PlatformError::url(PlatformError::networkConnectionLost);
        }
    case Kind::badResponse:
        return PlatformError::url(PlatformError::badServerResponse);
    case Kind::protocolViolation:
        return PlatformError::url(PlatformError::cannotParseResponse);
    case Kind::messageTooLarge:
        return PlatformError::url(PlatformError::dataLengthExceedsMaximum);
    case Kind::invalidText:
        return PlatformError::url(PlatformError::cannotDecodeContentData);
    case Kind::peerClosed:
    case Kind::invalidClose:
    case Kind::ended:
    case Kind::sendAborted:
        return PlatformError::url(PlatformError::networkConnectionLost);
    }
    return PlatformError::url(PlatformError::unknown);
}

} // namespace vl
