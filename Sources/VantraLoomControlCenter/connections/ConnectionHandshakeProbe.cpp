#include "connections/ConnectionHandshakeProbe.h"

#include "Shared/client/VantraloomClient.h"
#include "Shared/records/ControlMessage.h"
#include "Shared/records/ControlMessageType.h"
#include "Shared/records/HostInfo.h"
#include "connections/ConnectionFailure.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace vl {

namespace {

const QString openingStage = QStringLiteral("建立 WebSocket 连接");
const QString challengeStage = QStringLiteral("等待服务端密码验证请求");
const QString verdictStage = QStringLiteral("等待密码和 Host 验证结果");
const QString sessionListStage = QStringLiteral("读取 Host 会话列表");
const QString ellipsis = QStringLiteral("…");

ConnectionTestFailure failure(const QString& text) {
    return ConnectionTestFailure(text);
}

// A client may be inside one of its own callbacks when the probe lets it go: it is destroyed
// from the event loop, after that callback has returned.
void releaseLater(std::unique_ptr<VantraloomClient> client) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [client = std::shared_ptr<VantraloomClient>(std::move(client))] {},
        Qt::QueuedConnection);
}

} // namespace

ConnectionHandshakeProbe::ConnectionHandshakeProbe(ConnectionSettings settings, QString attempt,
                                                   Progress progress, std::chrono::milliseconds deadline,
                                                   ConnectionTestRecorder record)
    : m_settings(std::move(settings)), m_deadline(deadline), m_stage(openingStage),
      m_attempt(std::move(attempt)), m_progress(std::move(progress)),
      m_record(record ? std::move(record) : [](const QString& event, const AppDiagnostics::Fields& fields) {
          AppDiagnostics::shared().record(event, fields);
      }) {
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        finish(failure(QStringLiteral("连接超时，请检查服务器是否已开启、IP、端口和防火墙。")));
    });
}

ConnectionHandshakeProbe::~ConnectionHandshakeProbe() {
    // Waits for a cancellation running on another thread; none can be posted afterwards.
    m_cancellation.reset();
    if (m_client) {
        m_client->disconnect();
        releaseLater(std::move(m_client));
    }
}

void ConnectionHandshakeProbe::run(Completion completion, std::stop_token stop) {
    Q_ASSERT(!m_completion && !m_client);
    if (stop.stop_requested()) {
        QMetaObject::invokeMethod(
            this, [completion = std::move(completion)] { completion(PlatformError::cancellation()); },
            Qt::QueuedConnection);
        return;
    }
    m_completion = std::move(completion);

    // The attempt of the test replaces the client's own, so every event of the test shares one.
    auto diagnostics = [record = m_record, attempt = m_attempt](const QString& event,
                                                                const AppDiagnostics::Fields& fields) {
        AppDiagnostics::Fields merged = fields;
        merged.insert(QStringLiteral("attempt"), attempt);
        record(event, merged);
    };
    m_client = std::make_unique<VantraloomClient>(m_settings, this, false, std::move(diagnostics));
    m_timeout.start(m_deadline);
    m_cancellation.emplace(stop, [this] {
        QMetaObject::invokeMethod(
            this, [this] { finish(PlatformError::cancellation()); }, Qt::QueuedConnection);
    });
    m_client->connect();
}

void ConnectionHandshakeProbe::setStage(const QString& stage) {
    m_stage = stage;
    if (m_progress) {
        m_progress(stage + ellipsis);
    }
}

void ConnectionHandshakeProbe::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (!m_client || client != m_client.get()) {
        return;
    }
    switch (changedState.kind()) {
    case ConnectionState::Kind::connecting:
        return;
    case ConnectionState::Kind::authenticating:
        setStage(challengeStage);
        return;
    case ConnectionState::Kind::connected:
        setStage(verdictStage);
        return;
    case ConnectionState::Kind::disconnected:
        finish(failure(QStringLiteral("服务器断开了连接，请检查内网服务状态。")));
        return;
    case ConnectionState::Kind::failed:
        if (const std::optional<PlatformError>& error = client->transportError()) {
            finish(*error);
        } else {
            finish(failure(ConnectionFailure::description(changedState.failureText())));
        }
        return;
    }
}

void ConnectionHandshakeProbe::clientIsReady(VantraloomClient*) {}

void ConnectionHandshakeProbe::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (!m_client || client != m_client.get()) {
        return;
    }
    const QString type = receivedControl.type();
    if (type == ControlMessageType::hostListResult) {
        hostListReceived(receivedControl);
    } else if (type == ControlMessageType::sessionListResult) {
        if (m_receivedHost) {
            finish(m_settings);
        }
    } else if (type == ControlMessageType::error) {
        finish(failure(ConnectionFailure::description(
            receivedControl.string(QStringLiteral("message")).value_or(QString()))));
    }
}

void ConnectionHandshakeProbe::client(VantraloomClient*, const QByteArray&, int) {}

void ConnectionHandshakeProbe::hostListReceived(const ControlMessage& message) {
    if (m_receivedHost) {
        return;
    }
    // A relay that selects nothing says so with an empty text: the profile's own Host then counts.
    const std::optional<QString> selected = message.string(QStringLiteral("selectedHostId"));
    const QString target = selected && !selected->isEmpty() ? *selected : m_settings.hostID;
    for (const HostInfo& host : message.hosts()) {
        if (host.hostID != target) {
            continue;
        }
        m_receivedHost = true;
        m_settings.hostID = host.hostID;
        if (m_settings.hostName.isEmpty()) {
            m_settings.hostName = host.name;
        }
        setStage(sessionListStage);
        // A send that fails is not reported: the deadline then ends the run.
        m_client->sendControl(ControlMessage::sessionListRequest());
        return;
    }
    finish(failure(
        QStringLiteral("服务器已连接，但目标 Host 不在线。请确认服务已就绪，或清空 Host ID 后重试。")));
}

void ConnectionHandshakeProbe::finish(const ConnectionTestResult& result) {
    if (!m_completion) {
        return;
    }
    Completion completion = std::exchange(m_completion, nullptr);
    m_timeout.stop();
    m_cancellation.reset();
    if (m_client) {
        m_client->disconnect();
        releaseLater(std::move(m_client));
    }

    ConnectionTestResult outcome = result;
    if (const auto* failed = std::get_if<ConnectionTestFailure>(&result)) {
        const QString reason = failed->errorDescription()
                                   ? *failed->errorDescription()
                                   : ConnectionFailure::description(failed->platformError());
        outcome = failure(m_stage + QStringLiteral("：") + reason);
    } else if (const auto* error = std::get_if<PlatformError>(&result); error && !error->isCancellation()) {
        outcome = failure(m_stage + QStringLiteral("：") + ConnectionFailure::description(*error));
    }
    // Through the event loop: the owner may destroy the probe in its completion.
    QMetaObject::invokeMethod(
        this, [completion = std::move(completion), outcome] { completion(outcome); }, Qt::QueuedConnection);
}

} // namespace vl
