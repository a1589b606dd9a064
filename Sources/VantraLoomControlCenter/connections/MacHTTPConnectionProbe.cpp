#include "connections/MacHTTPConnectionProbe.h"

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/transport/DirectHTTPHead.h"
#include "Shared/transport/DirectSocketError.h"
#include "Shared/transport/DirectTCPStream.h"
#include "connections/ConnectionFailure.h"
#include "platform/URLComponents.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <optional>
#include <utility>

namespace vl {

namespace {

struct Endpoint {
    QString host; // without the brackets of an IPv6 literal
    quint16 port = 80;
};

// Only a plain-ws direct endpoint is probed; anything else is refused before a socket exists.
std::optional<Endpoint> probedEndpoint(const ConnectionSettings& settings) {
    if (!settings.isDirectConnection()) {
        return std::nullopt;
    }
    const auto url = URLComponents::fromString(settings.relayURL.trimmed());
    if (!url || !url->scheme() || url->scheme()->toLower() != QLatin1String("ws")) {
        return std::nullopt;
    }
    if (url->percentEncodedUser() || url->percentEncodedPassword()) {
        return std::nullopt;
    }
    const std::optional<QString> written = url->host();
    if (!written) {
        return std::nullopt;
    }
    QString host = *written;
    while (host.startsWith(u'[') || host.startsWith(u']')) {
        host.remove(0, 1);
    }
    while (host.endsWith(u'[') || host.endsWith(u']')) {
        host.chop(1);
    }
    if (host.isEmpty()) {
        return std::nullopt;
    }
    const int port = url->port().value_or(80);
    if (port > 65535) {
        return std::nullopt;
    }
    return Endpoint{host, static_cast<quint16>(port)};
}

QByteArray headRequest(const Endpoint& endpoint) {
    const QString port = QString::number(endpoint.port);
    const QString hostField = endpoint.host.contains(u':')
                                  ? u'[' + endpoint.host + QStringLiteral("]:") + port
                                  : endpoint.host + u':' + port;
    return QByteArrayLiteral("HEAD ") + MacHTTPConnectionProbe::requestPath +
           QByteArrayLiteral(" HTTP/1.1\r\nHost: ") + hostField.toUtf8() +
           QByteArrayLiteral("\r\nConnection: close\r\n\r\n");
}

MacHTTPConnectionProbe::Observation failed(PlatformError error) {
    return {std::nullopt, false, std::move(error)};
}

PlatformError httpStageError(PlatformError::URLErrorCode code) {
    return DirectSocketError::make(code, DirectSocketError::Stage::http);
}

// One probe run. It lives on the caller's thread as a child of the caller's context object and
// deletes itself once it has answered; a cancellation may come from any thread and is posted here.
class HTTPProbeRun : public QObject {
public:
    HTTPProbeRun(QObject* context, MacHTTPConnectionProbe::Completion completion,
                 MacHTTPConnectionProbe::Limits limits, const std::stop_token& stop)
        : QObject(context), m_completion(std::move(completion)), m_limits(limits) {
        // Registered last: a cancellation that already happened finds every other field ready.
        m_cancellation.emplace(stop, [this] {
            QMetaObject::invokeMethod(
                this, [this] { finish(PlatformError::cancellation()); }, Qt::QueuedConnection);
        });
    }

    ~HTTPProbeRun() override {
        // Waits for a cancellation running on another thread; none can be posted afterwards.
        m_cancellation.reset();
    }

    void start(const Endpoint& endpoint) {
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this,
                [this] { finish(failed(httpStageError(PlatformError::timedOut))); });
        m_deadline.start(m_limits.deadline);

        m_stream.onReceive = [this](const QByteArray& chunk) { received(chunk); };
        m_stream.onEnd = [this](const std::optional<PlatformError>& error) {
            finish(failed(DirectSocketError::ended(error, DirectSocketError::Stage::http)));
        };
        m_stream.open(endpoint.host, endpoint.port,
                      [this, request = headRequest(endpoint)](
                          const std::optional<DirectTCPStream::OpenFailure>& failure) {
                          if (failure) {
                              finish(failed(DirectSocketError::open(*failure)));
                              return;
                          }
                          // A failed write shows up as the end of the stream or as the deadline.
                          m_stream.write(request, nullptr);
                          m_stream.setReading(true);
                      });
    }

private:
    void received(const QByteArray& chunk) {
        m_response.append(chunk);
        const qsizetype blankLine = m_response.indexOf(QByteArrayLiteral("\r\n\r\n"));
        if (blankLine < 0) {
            if (m_response.size() > MacHTTPConnectionProbe::maxHeadBytes) {
                finish(failed(httpStageError(PlatformError::badServerResponse)));
            }
            return;
        }
        const auto head = DirectHTTPHead::fromBytes(QByteArrayView(m_response).first(blankLine));
        if (!head) {
            finish(failed(httpStageError(PlatformError::badServerResponse)));
            return;
        }
        const auto service = head->headers.constFind(MacHTTPConnectionProbe::serviceHeader.toLower());
        const bool identified = head->status == 200 && service != head->headers.cend() &&
                                service.value() == MacHTTPConnectionProbe::serviceValue;
        finish(MacHTTPConnectionProbe::Observation{head->status, identified, std::nullopt});
    }

    // The first result wins; the answer goes out through the event loop, never from inside the
    // stream's own processing.
    void finish(const MacHTTPConnectionProbe::Result& result) {
        if (m_completed) {
            return;
        }
        m_completed = true;
        m_deadline.stop();
        m_stream.close();
        QMetaObject::invokeMethod(
            parent(), [completion = std::move(m_completion), result] { completion(result); },
            Qt::QueuedConnection);
        deleteLater();
    }

    MacHTTPConnectionProbe::Completion m_completion;
    const MacHTTPConnectionProbe::Limits m_limits;
    DirectTCPStream m_stream{this};
    QTimer m_deadline{this};
    QByteArray m_response;
    bool m_completed = false;

    // Last: destroyed first, so no cancellation runs while the fields above are torn down.
    std::optional<std::stop_callback<std::function<void()>>> m_cancellation;
};

} // namespace

void MacHTTPConnectionProbe::run(const ConnectionSettings& settings, QObject* context, Completion completion,
                                 std::stop_token stop, Limits limits) {
    Q_ASSERT(context != nullptr && context->thread() == QThread::currentThread());
    const auto answer = [&](const Result& result) {
        QMetaObject::invokeMethod(
            context, [completion, result] { completion(result); }, Qt::QueuedConnection);
    };
    const std::optional<Endpoint> endpoint = probedEndpoint(settings);
    if (!endpoint) {
        answer(PlatformError::url(PlatformError::badURL));
        return;
    }
    if (stop.stop_requested()) {
        answer(PlatformError::cancellation());
        return;
    }
    auto* probe = new HTTPProbeRun(context, std::move(completion), limits, stop);
    probe->start(*endpoint);
}

AppDiagnostics::Fields MacHTTPConnectionProbe::Observation::fields() const {
    AppDiagnostics::Fields fields{{QStringLiteral("serviceIdentified"),
                                   serviceIdentified ? QStringLiteral("true") : QStringLiteral("false")}};
    if (status) {
        fields.insert(QStringLiteral("httpStatus"), QString::number(*status));
    }
    if (error) {
        fields.insert(AppDiagnostics::error(*error));
    }
    return fields;
}

QString MacHTTPConnectionProbe::Observation::summary() const {
    if (!status) {
        return QStringLiteral("HTTP 检测未取得响应：") +
               ConnectionFailure::description(error ? *error : PlatformError::url(PlatformError::unknown));
    }
    const QString code = QString::number(*status);
    if (serviceIdentified) {
        return QStringLiteral("HTTP ") + code + QStringLiteral("，已识别 VantraLoom 服务");
    }
    if (*status == 426) {
        return QStringLiteral("HTTP 426，端口响应了 WebSocket 升级要求");
    }
    return QStringLiteral("HTTP ") + code + QStringLiteral("，端口可达，但尚未确认是 VantraLoom 服务");
}

} // namespace vl
