#include "connections/MacConnectionTest.h"

#include "Shared/profile/ConnectionSettings.h"
#include "connections/ConnectionFailure.h"
#include "platform/UUIDText.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QUuid>

#include <memory>
#include <optional>
#include <utility>

namespace vl {

namespace {

const QString certificateStepName = QStringLiteral("读取证书");
const QString httpStepName = QStringLiteral("HTTP 连通性检测");
const QString handshakeStepName = QStringLiteral("建立 WebSocket 连接");

// The certificate probe reads only an exact "wss" scheme, while a profile may write it in any
// letter case: the probe is handed the URL with its scheme in lower case.
QString withLowerCaseScheme(const QString& url) {
    const qsizetype colon = url.indexOf(u':');
    return colon < 0 ? url : url.left(colon).toLower() + url.mid(colon);
}

bool hasSchemePrefix(const QString& url, QLatin1StringView prefix) {
    return url.toLower().startsWith(prefix);
}

// One run of the test. It lives on the caller's thread as a child of the caller's context object,
// runs its steps one after the other and deletes itself once it has answered.
class ConnectionTestRun : public QObject {
public:
    ConnectionTestRun(QObject* context, ConnectionSettings working, bool discoverCertificate,
                      MacConnectionTest::Progress progress, MacConnectionTest::Completion completion,
                      std::stop_token stop, MacConnectionTest::Options options)
        : QObject(context), m_working(std::move(working)), m_discoverCertificate(discoverCertificate),
          m_progress(std::move(progress)), m_completion(std::move(completion)), m_stop(std::move(stop)),
          m_options(std::move(options)), m_attempt(UUIDText::string(QUuid::createUuid())),
          m_currentStep(certificateStepName) {
        if (!m_options.record) {
            m_options.record = [](const QString& event, const AppDiagnostics::Fields& fields) {
                AppDiagnostics::shared().record(event, fields);
            };
        }
    }

    void start() {
        record(QStringLiteral("connection_test.started"), AppDiagnostics::connection(m_working));
        if (m_discoverCertificate && hasSchemePrefix(m_working.relayURL, QLatin1StringView("wss://")) &&
            m_working.tlsFingerprint.isEmpty()) {
            report(QStringLiteral("正在连接服务器并识别证书…"));
            LANConnection::probe(
                withLowerCaseScheme(m_working.relayURL), this,
                [this](const LANConnection::ProbeResult& result) {
                    if (const auto* fingerprint = std::get_if<QString>(&result)) {
                        m_working.tlsFingerprint = *fingerprint;
                        httpStep();
                    } else {
                        failed(std::get<PlatformError>(result));
                    }
                },
                m_stop, m_options.certificate);
            return;
        }
        httpStep();
    }

private:
    void httpStep() {
        if (m_stop.stop_requested()) {
            cancelled();
            return;
        }
        if (!m_working.isDirectConnection() ||
            !hasSchemePrefix(m_working.relayURL, QLatin1StringView("ws://"))) {
            handshakeStep();
            return;
        }
        m_currentStep = httpStepName;
        report(QStringLiteral("正在检测 HTTP 服务…"));
        record(QStringLiteral("connection_test.http_started"));
        MacHTTPConnectionProbe::run(
            m_working, this,
            [this](const MacHTTPConnectionProbe::Result& result) {
                if (const auto* error = std::get_if<PlatformError>(&result)) {
                    failed(*error);
                    return;
                }
                // Whatever the port answered, the handshake decides; the answer only explains.
                m_observation = std::get<MacHTTPConnectionProbe::Observation>(result);
                record(QStringLiteral("connection_test.http_result"), m_observation->fields());
                report(m_observation->summary());
                handshakeStep();
            },
            m_stop, m_options.http);
    }

    void handshakeStep() {
        if (m_stop.stop_requested()) {
            cancelled();
            return;
        }
        m_currentStep = handshakeStepName;
        report(QStringLiteral("正在建立连接…"));
        m_handshake = std::make_unique<ConnectionHandshakeProbe>(
            m_working, m_attempt,
            [this](const QString& step) {
                m_currentStep = step;
                report(step);
            },
            m_options.handshakeDeadline, m_options.record);
        m_handshake->run(
            [this](const ConnectionTestResult& result) {
                if (const auto* amended = std::get_if<ConnectionSettings>(&result)) {
                    record(QStringLiteral("connection_test.succeeded"));
                    deliver(*amended);
                } else if (const auto* failure = std::get_if<ConnectionTestFailure>(&result)) {
                    failed(*failure);
                } else {
                    failed(std::get<PlatformError>(result));
                }
            },
            m_stop);
    }

    void failed(const std::variant<ConnectionTestFailure, PlatformError>& error) {
        const auto* platformError = std::get_if<PlatformError>(&error);
        if (platformError && platformError->isCancellation()) {
            cancelled();
            return;
        }
        const auto* testFailure = std::get_if<ConnectionTestFailure>(&error);
        const PlatformError logged = testFailure ? testFailure->platformError() : *platformError;
        AppDiagnostics::Fields fields = AppDiagnostics::error(logged);
        fields.insert(QStringLiteral("stage"), m_currentStep);
        record(QStringLiteral("connection_test.failed"), fields);

        QString text;
        if (m_observation) {
            text += m_observation->summary() + QStringLiteral("。\n");
        }
        text += m_currentStep + QStringLiteral("失败：");
        text += testFailure && testFailure->errorDescription() ? *testFailure->errorDescription()
                                                               : ConnectionFailure::description(logged);
        text += QStringLiteral("\n诊断编号：") + m_attempt.left(8) +
                QStringLiteral("，可在设置 → 诊断导出日志。");
        deliver(ConnectionTestFailure(text));
    }

    void cancelled() {
        record(QStringLiteral("connection_test.cancelled"));
        deliver(PlatformError::cancellation());
    }

    // "attempt" is merged over the event's own fields.
    void record(const QString& event, AppDiagnostics::Fields fields = {}) {
        fields.insert(QStringLiteral("attempt"), m_attempt);
        m_options.record(event, fields);
    }

    void report(const QString& text) {
        if (m_progress) {
            m_progress(text);
        }
    }

    void deliver(const ConnectionTestResult& result) {
        if (!m_completion) {
            return;
        }
        QMetaObject::invokeMethod(
            parent(), [completion = std::move(m_completion), result] { completion(result); },
            Qt::QueuedConnection);
        deleteLater();
    }

    ConnectionSettings m_working;
    const bool m_discoverCertificate;
    const MacConnectionTest::Progress m_progress;
    MacConnectionTest::Completion m_completion;
    const std::stop_token m_stop;
    MacConnectionTest::Options m_options;
    const QString m_attempt;
    QString m_currentStep;
    std::optional<MacHTTPConnectionProbe::Observation> m_observation;
    std::unique_ptr<ConnectionHandshakeProbe> m_handshake;
};

} // namespace

void MacConnectionTest::run(const ConnectionSettings& settings, bool discoverCertificate, QObject* context,
                            Progress progress, Completion completion, std::stop_token stop, Options options) {
    Q_ASSERT(context != nullptr && context->thread() == QThread::currentThread());
    auto* run =
        new ConnectionTestRun(context, settings.normalized(), discoverCertificate, std::move(progress),
                              std::move(completion), std::move(stop), std::move(options));
    QMetaObject::invokeMethod(
        run, [run] { run->start(); }, Qt::QueuedConnection);
}

} // namespace vl
