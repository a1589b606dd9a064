#include "Shared/profile/LANConnection.h"

#include "platform/URLComponents.h"

#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

namespace vl {

namespace {

bool isASCIIDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// The four octets of a unicast IPv4 literal, or nothing.
std::optional<std::array<int, 4>> unicastOctets(const QString& address) {
    const QStringList pieces = address.split(u'.', Qt::KeepEmptyParts);
    if (pieces.size() != 4) {
        return std::nullopt;
    }
    std::array<int, 4> octets{};
    for (qsizetype i = 0; i < 4; ++i) {
        const QString& piece = pieces[i];
        if (piece.isEmpty() || (piece.size() >= 2 && piece[0] == u'0') || piece.size() > 3) {
            return std::nullopt;
        }
        int value = 0;
        for (QChar c : piece) {
            if (!isASCIIDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value >= 256) {
            return std::nullopt;
        }
        octets[static_cast<size_t>(i)] = value;
    }
    if (octets[0] < 1 || octets[0] > 223) {
        return std::nullopt;
    }
    return octets;
}

// An optional sign and one or more ASCII digits; nothing for any other text or a value that
// cannot be a port anyway.
std::optional<qint64> decimalInteger(const QString& text) {
    qsizetype start = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        start = 1;
    }
    if (start >= text.size()) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (!isASCIIDigit(text[i])) {
            return std::nullopt;
        }
        // Saturate: anything past a million is out of every range we check, however long it is.
        value = std::min<qint64>(value * 10 + (text[i].unicode() - u'0'), 1'000'000);
    }
    return negative ? -value : value;
}

} // namespace

PlatformError LANConnection::inputError() {
    return PlatformError(inputErrorDomain, 1,
                         {{PlatformError::localizedDescriptionKey,
                           QString::fromUtf8("请输入内网 IPv4 地址和 1024–65535 范围内的端口。")}});
}

bool LANConnection::isUnicastIPv4(const QString& address) {
    return unicastOctets(address).has_value();
}

bool LANConnection::isPrivate(const QString& address) {
    const auto octets = unicastOctets(address);
    if (!octets) {
        return false;
    }
    const int a = (*octets)[0];
    const int b = (*octets)[1];
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168);
}

bool LANConnection::isDirectEndpoint(const QString& url) {
    const auto components = URLComponents::fromString(url);
    if (!components || !components->scheme()) {
        return false;
    }
    const QString scheme = components->scheme()->toLower();
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) {
        return false;
    }
    const auto host = components->host();
    if (!host || !isUnicastIPv4(*host)) {
        return false;
    }
    const auto port = components->port();
    if (!port || *port < 1024 || *port > 65535) {
        return false;
    }
    // Presence as written: an empty "?" or "#" refuses too, and so does a part that does not decode.
    if (components->percentEncodedUser() || components->percentEncodedPassword() ||
        components->percentEncodedQuery() || components->percentEncodedFragment()) {
        return false;
    }
    const QString path = components->percentEncodedPath();
    return path.isEmpty() || path == QLatin1String("/");
}

QString LANConnection::endpoint(const QString& address, const QString& port, bool useTLS) {
    const QString trimmedAddress = address.trimmed();
    if (!isUnicastIPv4(trimmedAddress)) {
        throw inputError();
    }
    const auto value = decimalInteger(port);
    if (!value || *value < 1024 || *value > 65535) {
        throw inputError();
    }
    return (useTLS ? QStringLiteral("wss://") : QStringLiteral("ws://")) + trimmedAddress + u':' +
           QString::number(*value);
}

namespace {

// One certificate probe. It lives on the thread of the caller's context object; the caller's
// cancellation may arrive on any thread. The lock makes the first result win: exactly one of
// fingerprint, error or cancellation reaches the continuation, and the socket is torn down once.
class LANCertificateProbe : public QObject {
public:
    // Runs on the probe's thread; delivers the result to the caller's context.
    using Continuation = std::function<void(const LANConnection::ProbeResult&)>;

    LANCertificateProbe(const std::stop_token& stop, LANConnection::ProbeLimits limits) : limits_(limits) {
        // Registered last, so that a cancellation that already happened finds the fields ready.
        cancellation_.emplace(stop, [this] { finish(PlatformError::cancellation()); });
    }

    ~LANCertificateProbe() override {
        // Waits for a cancellation running on another thread before the fields go away.
        cancellation_.reset();
    }

    void start(const QString& host, quint16 port, Continuation continuation) {
        auto* socket = new QSslSocket(this);
        socket->setProxy(QNetworkProxy::NoProxy);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Trust on first use: whatever certificate the server presents is reported, never judged.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
        configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
        configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
        socket->setSslConfiguration(configuration);

        connect(socket, &QAbstractSocket::connected, this, [this] { requestTimer_.start(); });
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { certificateReceived(socket); });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError error) { finish(socketError(error, *socket)); });
        connect(socket, &QAbstractSocket::disconnected, this,
                [this] { finish(PlatformError::url(PlatformError::serverCertificateUntrusted)); });

        requestTimer_.setSingleShot(true);
        requestTimer_.setInterval(limits_.request);
        totalTimer_.setSingleShot(true);
        totalTimer_.setInterval(limits_.total);
        const auto expire = [this] { finish(PlatformError::url(PlatformError::timedOut)); };
        connect(&requestTimer_, &QTimer::timeout, this, expire);
        connect(&totalTimer_, &QTimer::timeout, this, expire);

        std::unique_lock guard(lock_);
        if (completed_) {
            // Cancelled before the start: nothing was opened, only the session goes.
            guard.unlock();
            invalidate(socket);
            continuation(PlatformError::cancellation());
            return;
        }
        continuation_ = std::move(continuation);
        session_ = socket;
        guard.unlock();

        requestTimer_.start();
        totalTimer_.start();
        if (!QSslSocket::supportsSsl()) {
            finish(PlatformError::url(PlatformError::secureConnectionFailed));
            return;
        }
        socket->connectToHostEncrypted(host, port);
    }

    // Any thread. The first call wins.
    void finish(const LANConnection::ProbeResult& result) {
        Continuation continuation;
        QSslSocket* session = nullptr;
        {
            std::lock_guard guard(lock_);
            if (completed_) {
                return;
            }
            completed_ = true;
            continuation = std::exchange(continuation_, nullptr);
            session = std::exchange(session_, nullptr);
        }
        if (session == nullptr) {
            // Not started yet: start() finds completed_ and answers the caller itself.
            return;
        }
        if (QThread::currentThread() == thread()) {
            continuation(result);
            invalidate(session);
            return;
        }
        // Only invalidate() deletes this object, and it has not run yet: posting here is safe.
        QMetaObject::invokeMethod(
            this,
            [this, continuation, result, session] {
                continuation(result);
                invalidate(session);
            },
            Qt::QueuedConnection);
    }

private:
    void certificateReceived(QSslSocket* socket) {
        const QList<QSslCertificate> chain = socket->peerCertificateChain();
        if (chain.isEmpty() || chain.first().isNull()) {
            finish(PlatformError::url(PlatformError::serverCertificateUntrusted));
            return;
        }
        const QByteArray digest = QCryptographicHash::hash(chain.first().toDer(), QCryptographicHash::Sha256);
        finish(QString::fromLatin1(digest.toHex()));
    }

    static PlatformError socketError(QAbstractSocket::SocketError error, const QSslSocket& socket) {
        const auto withPOSIX = [](int code) {
            return PlatformError::url(PlatformError::cannotConnectToHost, {}, PlatformError::posix(code));
        };
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return withPOSIX(ECONNREFUSED);
        case QAbstractSocket::NetworkError: {
            // Qt folds both unreachable conditions into one code; its (untranslated) text tells them apart.
            const QString text = socket.errorString();
            if (text.contains(QLatin1String("Network unreachable"), Qt::CaseInsensitive)) {
                return withPOSIX(ENETUNREACH);
            }
            if (text.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive)) {
                return withPOSIX(EHOSTUNREACH);
            }
            return PlatformError::url(PlatformError::cannotConnectToHost);
        }
        case QAbstractSocket::HostNotFoundError:
            return PlatformError::url(PlatformError::cannotFindHost);
        case QAbstractSocket::SocketTimeoutError:
            return PlatformError::url(PlatformError::timedOut);
        case QAbstractSocket::RemoteHostClosedError:
            return PlatformError::url(PlatformError::networkConnectionLost);
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            return PlatformError::url(PlatformError::secureConnectionFailed);
        default:
            return PlatformError::url(PlatformError::unknown);
        }
    }

    // Probe's thread, exactly once: drops the connection without a goodbye and lets the probe go.
    void invalidate(QSslSocket* socket) {
        requestTimer_.stop();
        totalTimer_.stop();
        socket->disconnect(this);
        socket->abort();
        deleteLater();
    }

    const LANConnection::ProbeLimits limits_;
    QTimer requestTimer_{this};
    QTimer totalTimer_{this};

    std::mutex lock_;
    Continuation continuation_;     // from start until the first result
    QSslSocket* session_ = nullptr; // from start until the first result
    bool completed_ = false;

    // Last: destroyed first, so no cancellation runs while the fields above are torn down.
    std::optional<std::stop_callback<std::function<void()>>> cancellation_;
};

} // namespace

void LANConnection::probe(const QString& url, QObject* context, ProbeCompletion completion,
                          std::stop_token stop, ProbeLimits limits) {
    Q_ASSERT(context != nullptr);
    const auto fail = [&](const PlatformError& error) {
        QMetaObject::invokeMethod(
            context, [completion, error] { completion(error); }, Qt::QueuedConnection);
    };
    if (!isDirectEndpoint(url)) {
        fail(PlatformError::url(PlatformError::badURL));
        return;
    }
    const auto components = URLComponents::fromString(url);
    if (!components || components->scheme() != QLatin1String("wss")) {
        fail(PlatformError::url(PlatformError::badURL));
        return;
    }
    const QString host = *components->host();
    const auto port = static_cast<quint16>(*components->port());

    auto* probe = new LANCertificateProbe(stop, limits);
    probe->moveToThread(context->thread());
    LANCertificateProbe::Continuation continuation = [receiver = QPointer<QObject>(context),
                                                      completion =
                                                          std::move(completion)](const ProbeResult& result) {
        if (receiver) {
            QMetaObject::invokeMethod(
                receiver.data(), [completion, result] { completion(result); }, Qt::QueuedConnection);
        }
    };
    QMetaObject::invokeMethod(
        probe, [probe, host, port, continuation] { probe->start(host, port, continuation); },
        Qt::QueuedConnection);
}

} // namespace vl
