#include "Shared/client/ConnectionDiagnostics.h"

#include "platform/URLComponents.h"
#include "platform/UUIDText.h"

#include <QMutex>
#include <QMutexLocker>

namespace vl {

namespace {

struct Sink {
    QMutex lock;
    ConnectionDiagnostics::Handler handler;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

void ConnectionDiagnostics::setHandler(Handler handler) {
    Handler previous;
    {
        QMutexLocker locker(&sink().lock);
        previous = std::exchange(sink().handler, std::move(handler));
    }
    // The previous handler is released outside the lock.
}

ConnectionDiagnostics::Handler ConnectionDiagnostics::handler() {
    QMutexLocker locker(&sink().lock);
    return sink().handler;
}

ConnectionDiagnostics::ConnectionDiagnostics(ConnectionSettings settings, Handler handler)
    : m_settings(std::move(settings)),
      m_handler(handler ? std::move(handler) : ConnectionDiagnostics::handler()),
      m_diagnosticID(UUIDText::string(QUuid::createUuid())) {}

void ConnectionDiagnostics::diagnose(const QString& event, const Fields& fields) const {
    if (!m_handler) {
        return;
    }
    Fields merged = baseFields(m_settings, m_diagnosticID);
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        merged.insert(it.key(), it.value());
    }
    m_handler(QStringLiteral("connection.") + event, merged);
}

QString ConnectionDiagnostics::endpoint(const QString& relayURL) {
    const std::optional<URLComponents> url = URLComponents::fromString(relayURL);
    const QString invalid = QStringLiteral("invalid");
    const QString scheme = url && url->scheme() ? *url->scheme() : invalid;
    const QString host = url && url->host() ? *url->host() : invalid;
    int port = scheme == QLatin1String("wss") ? 443 : 80;
    if (url && url->port()) {
        port = *url->port();
    }
    return scheme + QStringLiteral("://") + host + u':' + QString::number(port);
}

ConnectionDiagnostics::Fields ConnectionDiagnostics::baseFields(const ConnectionSettings& settings,
                                                                const QString& attempt) {
    const bool direct = settings.isDirectConnection();
    QString transport = QStringLiteral("urlsession");
    if (direct) {
        // The scheme of the URL the client actually dials, which is the trimmed one.
        const std::optional<URLComponents> dialled = URLComponents::fromString(settings.relayURL.trimmed());
        const bool ws = dialled && dialled->scheme() && dialled->scheme()->toLower() == QLatin1String("ws");
        transport = ws ? QStringLiteral("socket") : QStringLiteral("network");
    }
    return {
        {QStringLiteral("attempt"), attempt},
        {QStringLiteral("endpoint"), endpoint(settings.relayURL)},
        {QStringLiteral("mode"), direct ? QStringLiteral("direct") : QStringLiteral("relay")},
        {QStringLiteral("transport"), transport},
        {QStringLiteral("passwordConfigured"), flag(!settings.secret.isEmpty())},
        {QStringLiteral("hostConfigured"), flag(!settings.hostID.isEmpty())},
        {QStringLiteral("tlsPinConfigured"), flag(!settings.tlsFingerprint.isEmpty())},
    };
}

QString ConnectionDiagnostics::failureCategory(const QString& text) {
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("password")) || lower.contains(QLatin1String("authentication"))) {
        return QStringLiteral("authentication");
    }
    if (lower.contains(QLatin1String("fingerprint"))) {
        return QStringLiteral("tls_pin");
    }
    if (lower.contains(QLatin1String("host"))) {
        return QStringLiteral("host");
    }
    if (lower.contains(QLatin1String("protocol")) || lower.contains(QLatin1String("frame"))) {
        return QStringLiteral("protocol");
    }
    return QStringLiteral("transport");
}

} // namespace vl
