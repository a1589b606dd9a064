#include "peer/MacPeerLink.h"

#include "Shared/client/VantraloomClient.h"
#include "peer/MacPeerExecutor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

namespace vl {

namespace {

// Peer commands may run for minutes. On the shared pool, which has one thread per core, a few of
// them would hold back every other background task of the application, and on a small machine the
// requests a link admits (up to four each) would wait for one another. They get threads of their own;
// the pool is never destroyed, so quitting does not wait for a command still running.
QThreadPool& workPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

} // namespace

MacPeerLink::MacPeerLink(ConnectionSettings profile, MessagePackValue::Map registration,
                         std::function<MacPeerPermission()> permission, QObject* parent)
    : QObject(parent), clock([] { return QDateTime::currentMSecsSinceEpoch(); }),
      executor([](const QString& op, const MessagePackValue::Map& args, const MacPeerPermission& grant,
                  MacPeerCancellation& cancellation) {
          return MacPeerExecutor::execute(op, args, grant, cancellation);
      }),
      m_profile(std::move(profile)), m_registration(std::move(registration)),
      m_permission(std::move(permission)) {}

MacPeerLink::~MacPeerLink() {
    cancelRequests();
}

void MacPeerLink::report(const QString& status) {
    if (onStatus) {
        onStatus(status);
    }
}

void MacPeerLink::refresh(qint64 nowMs) {
    if (!m_ready && m_client && nowMs >= m_deadline) {
        failed();
    }
    if (!m_client && nowMs >= m_retryAt) {
        m_client = std::make_unique<VantraloomClient>(m_profile, this, true);
        ++m_generation;
        m_deadline = nowMs + registrationDeadlineMs;
        report(QStringLiteral("正在连接"));
        m_client->connect();
    }
}

void MacPeerLink::failed() {
    disconnect();
    m_retryAt = clock() + retryDelayMs;
    report(QStringLiteral("连接中断，正在重试"));
}

void MacPeerLink::disconnect() {
    cancelRequests();
    m_running.clear();
    if (m_client) {
        m_client->disconnect();
        m_client.reset();
    }
    m_ready = false;
    report(QStringLiteral("已断开"));
}

void MacPeerLink::cancelRequests() {
    for (const auto& cancellation : std::as_const(m_running)) {
        cancellation->cancel();
    }
    m_completed.clear();
    m_order.clear();
}

void MacPeerLink::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (client != m_client.get()) {
        return;
    }
    if (changedState.isFailed() || changedState.kind() == ConnectionState::Kind::disconnected) {
        failed();
    }
}

void MacPeerLink::clientIsReady(VantraloomClient* client) {
    if (client != m_client.get()) {
        return;
    }
    client->sendControl({{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("agents"))}});
}

void MacPeerLink::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (client != m_client.get()) {
        return;
    }
    const QString type = receivedControl.type();
    if (type == QLatin1String("agents_result")) {
        if (!client->sendControl(m_registration)) {
            failed();
            return;
        }
        m_ready = true;
        report(QStringLiteral("已连接 · 权限由本机控制"));
    } else if (type == QLatin1String("error")) {
        failed();
    } else if (type == QLatin1String("tool_request")) {
        handleToolRequest(receivedControl.fields);
    }
}

void MacPeerLink::client(VantraloomClient*, const QByteArray&, int) {}

void MacPeerLink::handleToolRequest(const MessagePackValue::Map& request) {
    const MessagePackValue idValue = request.value(QStringLiteral("id"));
    if (!idValue.asString() || idValue.asString()->toUtf8().size() > 256) {
        return;
    }
    const QString id = *idValue.asString();
    VantraloomClient* client = m_client.get();
    if (auto it = m_completed.constFind(id); it != m_completed.constEnd()) {
        reply(*it, id, client);
        return;
    }
    if (m_running.contains(id)) {
        return;
    }
    if (!m_ready) {
        reply({{QStringLiteral("ok"), MessagePackValue::fromBool(false)},
               {QStringLiteral("error"), MessagePackValue::fromString(QStringLiteral("Peer not ready"))}},
              id, client);
        return;
    }
    if (m_work >= maximumRunning) {
        reply({{QStringLiteral("ok"), MessagePackValue::fromBool(false)},
               {QStringLiteral("error"),
                MessagePackValue::fromString(QStringLiteral("Peer busy: maximum 4 concurrent requests"))}},
              id, client);
        return;
    }
    auto cancellation = std::make_shared<MacPeerCancellation>();
    m_running.insert(id, cancellation);
    ++m_work;
    const MacPeerPermission permission = m_permission();
    const MessagePackValue opValue = request.value(QStringLiteral("op"));
    const QString op = opValue.asString() ? *opValue.asString() : QString();
    const MessagePackValue argsValue = request.value(QStringLiteral("args"));
    const MessagePackValue::Map args = argsValue.asMap() ? *argsValue.asMap() : MessagePackValue::Map();

    const QPointer<MacPeerLink> self(this);
    if (op == QLatin1String("vantraloom.lan") && lanHandler) {
        lanHandler(args, permission, cancellation,
                   [self, generation = m_generation, id](MessagePackValue::Map result) {
                       if (self) {
                           self->finish(generation, id, std::move(result));
                       }
                   });
        return;
    }
    (void)QtConcurrent::run(&workPool(), [self, generation = m_generation, id, op, args, permission,
                                          cancellation, run = executor] {
        MessagePackValue::Map result = run(op, args, permission, *cancellation);
        // The link may be destroyed meanwhile: it is looked at only on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, id, result = std::move(result)]() mutable {
                if (self) {
                    self->finish(generation, id, std::move(result));
                }
            },
            Qt::QueuedConnection);
    });
}

void MacPeerLink::finish(quint64 generation, const QString& id, MessagePackValue::Map result) {
    --m_work;
    VantraloomClient* client = m_client.get();
    if (generation != m_generation || !client) {
        return;
    }
    m_running.remove(id);
    m_completed.insert(id, result);
    m_order.append(id);
    while (m_order.size() > cachedReplies) {
        m_completed.remove(m_order.takeFirst());
    }
    reply(result, id, client);
}

void MacPeerLink::reply(const MessagePackValue::Map& result, const QString& id, VantraloomClient* client) {
    if (!client) {
        return;
    }
    MessagePackValue::Map message = result;
    message.insert(QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("tool_response")));
    message.insert(QStringLiteral("id"), MessagePackValue::fromString(id));
    client->sendControl(message);
}

} // namespace vl
