#include "lan/MacLANAutomation.h"

#include "Shared/profile/LANConnection.h"
#include "app/ControlCenterModel.h"
#include "infrastructure/MacAppUpdater.h"
#include "lan/MacLANServices.h"
#include "peer/MacPeerExecutor.h"
#include "peer/MacPeerFailure.h"
#include "platform/Error.h"
#include "platform/Graphemes.h"
#include "platform/PlatformError.h"
#include "platform/PlatformFailure.h"

#include <QJsonArray>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <memory>

namespace vl {

namespace {

template <typename T> QFuture<T> failed(std::exception_ptr error) {
    QPromise<T> promise;
    promise.start();
    promise.setException(error);
    promise.finish();
    return promise.future();
}

template <typename T> QFuture<T> failed(const QString& text) {
    return failed<T>(std::make_exception_ptr(MacPeerFailure(text)));
}

// What a request that its peer cancelled fails with.
const QString cancelledText = QStringLiteral("cancelled: Peer disconnected or permission revoked");

QFuture<QJsonObject> replied(const QJsonObject& reply) {
    QPromise<QJsonObject> promise;
    promise.start();
    promise.addResult(reply);
    promise.finish();
    return promise.future();
}

std::optional<int> integerArgument(const QJsonObject& request, const QString& key) {
    return LANServicesConfiguration::integer(request.value(key));
}

// The relay a "sharing.join" or "connection.add" names, used exactly as received.
LANEndpointConfiguration relayArguments(const QJsonObject& request) {
    const QJsonValue address = request.value(QStringLiteral("address"));
    const auto port = integerArgument(request, QStringLiteral("port"));
    const QJsonValue password = request.value(QStringLiteral("password"));
    if (!address.isString() || !port || !password.isString() ||
        !MacLANService::isJoinAddress(address.toString()) || *port < 1024 || *port > 65535 ||
        password.toString().isEmpty() || Graphemes::exceeds(password.toString(), 256))
        throw MacPeerFailure(QStringLiteral("中转连接信息无效。"));
    return {address.toString(), *port, password.toString(), false};
}

// Chains a configuring action's future so that `busy` is cleared however it ends.
QFuture<QJsonObject> releasing(QFuture<QJsonObject> future, bool& busy) {
    auto promise = std::make_shared<QPromise<QJsonObject>>();
    promise->start();
    QFuture<QJsonObject> result = promise->future();
    future
        .then(QtFuture::Launch::Sync,
              [promise, &busy](const QJsonObject& reply) {
                  busy = false;
                  promise->addResult(reply);
                  promise->finish();
              })
        .onFailed([promise, &busy] {
            busy = false;
            promise->setException(std::current_exception());
            promise->finish();
        });
    return result;
}

const QString relayMismatch = QStringLiteral("已有中转使用不同地址或端口，未改动正在运行的服务。");
const QString noUniqueAddress =
    QStringLiteral("无法唯一选择其他设备可达的 IP，请先查询 vl setup status，再使用 --address 指定。");

} // namespace

MacLANAutomation& MacLANAutomation::shared() {
    static MacLANAutomation automation(MacLANServices::shared());
    return automation;
}

MacLANAutomation::MacLANAutomation(MacLANServices& services)
    : addresses([] { return LANAddress::available(); }),
      defaultInterface([] { return LANAddress::defaultRouteInterface(); }), m_services(services) {}

QList<LANAddress> MacLANAutomation::reachableAddresses() const {
    QList<LANAddress> list = addresses();
    list.removeIf([](const LANAddress& entry) { return entry.address.startsWith(QStringLiteral("127.")); });
    return list;
}

QFuture<QJsonObject> MacLANAutomation::handle(const QJsonObject& request, std::function<bool()> cancelled) {
    const QJsonValue actionValue = request.value(QStringLiteral("action"));
    if (request.isEmpty() || !actionValue.isString())
        return failed<QJsonObject>(QStringLiteral("Missing action"));
    const QString action = actionValue.toString();
    if (action == QLatin1String("bridge")) {
        const MacLANService& sharing = m_services.sharing();
        if (sharing.phase() != MacLANService::Phase::ready || !sharing.bridgeSocket())
            return failed<QJsonObject>(QStringLiteral("App 尚未共享本机会话。"));
        return replied({{QStringLiteral("socket"), *sharing.bridgeSocket()},
                        {QStringLiteral("hostId"), sharing.localHostID().value_or(QString())}});
    }
    if (action == QLatin1String("status")) {
        QJsonArray list;
        for (const LANAddress& entry : reachableAddresses())
            list.append(QJsonObject{{QStringLiteral("address"), entry.address},
                                    {QStringLiteral("interface"), entry.interface}});
        return replied({{QStringLiteral("relay"), rawValue(m_services.relay().phase())},
                        {QStringLiteral("sharing"), rawValue(m_services.sharing().phase())},
                        {QStringLiteral("addresses"), list}});
    }
    if (action == QLatin1String("update.check")) {
        MacAppUpdater::shared().start();
        if (!MacAppUpdater::shared().canCheck())
            return failed<QJsonObject>(QStringLiteral("App 更新当前不可用，请稍后重试。"));
        MacAppUpdater::shared().check();
        return replied({{QStringLiteral("status"), QStringLiteral("requested")},
                        {QStringLiteral("message"),
                         QStringLiteral("已在 App 中检查更新；安装与重启由 App 更新器完成。")}});
    }
    if (m_busy)
        return failed<QJsonObject>(QStringLiteral("正在配置内网服务，请等待当前操作完成。"));
    m_busy = true;
    QFuture<QJsonObject> outcome;
    try {
        if (cancelled && cancelled())
            throw MacPeerFailure(cancelledText);
        if (action == QLatin1String("relay.ensure"))
            outcome = relayEnsure(request, cancelled);
        else if (action == QLatin1String("sharing.join"))
            outcome = sharingJoin(request, cancelled);
        else if (action == QLatin1String("connection.add"))
            outcome = replied(connectionAdd(request));
        else
            outcome = failed<QJsonObject>(QStringLiteral("Unsupported App control action"));
    } catch (...) {
        // Whatever failed (a keychain still loading, a refused write), busy is cleared below.
        outcome = failed<QJsonObject>(std::current_exception());
    }
    return releasing(outcome, m_busy);
}

QFuture<QJsonObject> MacLANAutomation::relayEnsure(const QJsonObject& request,
                                                   const std::function<bool()>& cancelled) {
    MacLANService& relay = m_services.relay();
    const auto savedReply = [this]() -> QJsonObject {
        const auto& saved = m_services.configuration().relay;
        if (!saved)
            throw MacPeerFailure(QStringLiteral("中转尚未就绪。"));
        return {{QStringLiteral("address"), saved->address},
                {QStringLiteral("port"), saved->port},
                {QStringLiteral("password"), saved->password}};
    };
    const QJsonValue address = request.value(QStringLiteral("address"));
    // Any whole number is a port given, also one beyond int's range: it is refused, not ignored.
    const auto port = LANServicesConfiguration::wholeNumber(request.value(QStringLiteral("port")));
    switch (relay.phase()) {
    case MacLANService::Phase::ready: {
        const auto& saved = m_services.configuration().relay;
        if (!saved || (address.isString() && address.toString() != saved->address) ||
            (port && *port != saved->port))
            throw MacPeerFailure(relayMismatch);
        return replied(savedReply());
    }
    case MacLANService::Phase::stopped:
        break;
    default:
        throw MacPeerFailure(QStringLiteral("中转正在启动或停止，请稍后重试。"));
    }
    if (!m_services.configurationReadable())
        throw MacPeerFailure(MacLANServices::unreadableMessage);
    const QList<LANAddress> reachable = reachableAddresses();
    QList<LANAddress> preferred;
    const QString routeInterface = defaultInterface ? defaultInterface() : QString();
    for (const LANAddress& entry : reachable)
        if (!routeInterface.isEmpty() && entry.interface == routeInterface)
            preferred.append(entry);
    QString chosen;
    if (address.isString())
        chosen = address.toString();
    else if (preferred.size() == 1)
        chosen = preferred.first().address;
    else if (reachable.size() == 1)
        chosen = reachable.first().address;
    else
        throw MacPeerFailure(noUniqueAddress);
    if (std::none_of(reachable.cbegin(), reachable.cend(),
                     [&](const LANAddress& e) { return e.address == chosen; }))
        throw MacPeerFailure(noUniqueAddress);
    const double chosenPort = port.value_or(7400);
    if (chosenPort < 1024 || chosenPort > 65535)
        throw MacPeerFailure(QStringLiteral("端口须为 1024–65535。"));
    m_services.startRelay({chosen, static_cast<int>(chosenPort), QString(), false});
    const QUuid generation = relay.generation();
    // Only a failed wait takes back the start; a relay that became ready stays up whatever the reply.
    return ready(relay, generation, cancelled)
        .onFailed([this, generation](const MacPeerFailure& failure) {
            if (m_services.relay().generation() == generation)
                m_services.stopRelay();
            throw failure;
        })
        .then(QtFuture::Launch::Sync, [savedReply] { return savedReply(); });
}

QFuture<QJsonObject> MacLANAutomation::sharingJoin(const QJsonObject& request,
                                                   const std::function<bool()>& cancelled) {
    const LANEndpointConfiguration endpoint = relayArguments(request);
    MacLANService& sharing = m_services.sharing();
    const auto reply = [this, endpoint]() -> QJsonObject {
        const auto& saved = m_services.configuration().sharing;
        if (!saved || saved->endpoint.address != endpoint.address || saved->endpoint.port != endpoint.port ||
            saved->endpoint.password != endpoint.password)
            throw MacPeerFailure(QStringLiteral("本机正在共享到另一个中转，未改动已有服务。请先停止共享。"));
        return {{QStringLiteral("status"), QStringLiteral("ready")},
                {QStringLiteral("hostId"), m_services.sharing().localHostID().value_or(QString())},
                {QStringLiteral("address"), endpoint.address},
                {QStringLiteral("port"), endpoint.port}};
    };
    switch (sharing.phase()) {
    case MacLANService::Phase::ready:
        return replied(reply());
    case MacLANService::Phase::stopped:
        break;
    default:
        throw MacPeerFailure(QStringLiteral("共享正在启动或停止，请稍后重试。"));
    }
    if (!m_services.configurationReadable())
        throw MacPeerFailure(MacLANServices::unreadableMessage);
    m_services.startSharing(LANSharingRoute::remote, endpoint);
    const QUuid generation = sharing.generation();
    return ready(sharing, generation, cancelled)
        .onFailed([this, generation](const MacPeerFailure& failure) {
            if (m_services.sharing().generation() == generation)
                m_services.stopSharing();
            throw failure;
        })
        .then(QtFuture::Launch::Sync, [reply] { return reply(); });
}

QJsonObject MacLANAutomation::connectionAdd(const QJsonObject& request) {
    const LANEndpointConfiguration endpoint = relayArguments(request);
    auto* target = qobject_cast<ControlCenterModel*>(model.data());
    if (!target)
        throw MacPeerFailure(QStringLiteral("App 连接管理器尚未就绪。"));
    const ConnectionSettings profile(QUuid::createUuid(),
                                     QStringLiteral("ws://%1:%2").arg(endpoint.address).arg(endpoint.port),
                                     QString(), endpoint.password, QString(), QString(), std::nullopt);
    target->saveProfile(profile, true);
    return {{QStringLiteral("status"), QStringLiteral("configured")},
            {QStringLiteral("address"), endpoint.address},
            {QStringLiteral("port"), endpoint.port}};
}

QFuture<void> MacLANAutomation::ready(MacLANService& service, const QUuid& generation,
                                      std::function<bool()> cancelled) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    auto rounds = std::make_shared<int>(0);
    auto look = std::make_shared<std::function<void()>>();
    QPointer<MacLANService> target(&service);
    const int limit = waitRounds;
    const int pause = waitRoundMs;
    *look = [promise, rounds, look, target, generation, limit, pause, cancelled] {
        const auto fail = [&](const QString& text) {
            promise->setException(std::make_exception_ptr(MacPeerFailure(text)));
            promise->finish();
            *look = nullptr; // breaks the cycle
        };
        if (cancelled && cancelled())
            return fail(cancelledText);
        if (!target)
            return fail(QStringLiteral("服务已由另一个操作替换，本次配置已取消。"));
        if (target->generation() != generation)
            return fail(QStringLiteral("服务已由另一个操作替换，本次配置已取消。"));
        if (target->phase() == MacLANService::Phase::ready) {
            promise->finish();
            *look = nullptr;
            return;
        }
        if (target->phase() == MacLANService::Phase::stopped)
            return fail(target->message());
        if ((*rounds)++ >= limit)
            return fail(QStringLiteral("服务启动超时，请检查地址、密码和端口。"));
        QTimer::singleShot(pause, target.data(), [look] {
            if (*look)
                (*look)();
        });
    };
    (*look)();
    return future;
}

void MacLANAutomation::peer(const MessagePackValue::Map& args, const MacPeerPermission& permission,
                            std::shared_ptr<MacPeerCancellation> cancellation,
                            std::function<void(MessagePackValue::Map)> done) {
    using Value = MessagePackValue;
    if (!permission.enabled || !permission.execute) {
        done({{QStringLiteral("ok"), Value::fromBool(false)},
              {QStringLiteral("error"),
               Value::fromString(QStringLiteral("请先在目标电脑的 Peer 设置中授权此 Host 执行命令。"))}});
        return;
    }
    if (cancellation && cancellation->isStopped()) {
        done(MacPeerExecutor::cancelled());
        return;
    }
    const Value action = args.value(QStringLiteral("action"));
    static const QStringList peerActions = {QStringLiteral("status"), QStringLiteral("relay.ensure"),
                                            QStringLiteral("sharing.join")};
    if (!action.asString() || !peerActions.contains(*action.asString())) {
        done({{QStringLiteral("ok"), Value::fromBool(false)},
              {QStringLiteral("error"),
               Value::fromString(QStringLiteral("Unsupported LAN configuration action"))}});
        return;
    }
    // Only the arguments the actions read cross over; anything else a peer sends is dropped.
    QJsonObject request{{QStringLiteral("action"), *action.asString()}};
    for (const QString& key : {QStringLiteral("address"), QStringLiteral("password")}) {
        // Kept by name: the text points into the value, which a temporary would take with it.
        const Value value = args.value(key);
        if (const QString* text = value.asString())
            request.insert(key, *text);
    }
    if (const auto port = args.value(QStringLiteral("port")).intValue())
        request.insert(QStringLiteral("port"), *port);
    // The cancellation's handler cancels this request's task; the wait sees it at its next look.
    auto taskCancelled = std::make_shared<std::atomic<bool>>(false);
    if (cancellation && cancellation->setHandler([taskCancelled] { taskCancelled->store(true); }))
        taskCancelled->store(true);
    const auto finish = [done, cancellation](MessagePackValue::Map reply) {
        if (cancellation)
            cancellation->setHandler({});
        done(std::move(reply));
    };
    handle(request, [taskCancelled] { return taskCancelled->load(); })
        .then(QtFuture::Launch::Sync,
              [done = finish, cancellation](const QJsonObject& reply) {
                  if (cancellation && cancellation->isStopped()) {
                      done(MacPeerExecutor::cancelled());
                      return;
                  }
                  Value::Map data;
                  for (auto it = reply.begin(); it != reply.end(); ++it) {
                      const QJsonValue value = it.value();
                      if (value.isString()) {
                          data.insert(it.key(), Value::fromString(value.toString()));
                      } else if (value.isDouble() && value.toDouble() == double(qint64(value.toDouble()))) {
                          data.insert(it.key(), Value::fromInt(qint64(value.toDouble())));
                      } else if (value.isArray()) {
                          Value::Array list;
                          for (const QJsonValue& element : value.toArray()) {
                              Value::Map entry;
                              const QJsonObject object = element.toObject();
                              for (auto field = object.begin(); field != object.end(); ++field)
                                  entry.insert(field.key(), Value::fromString(field.value().toString()));
                              list.append(Value::fromMap(entry));
                          }
                          data.insert(it.key(), Value::fromArray(list));
                      } else {
                          data.insert(it.key(), Value());
                      }
                  }
                  done({{QStringLiteral("ok"), Value::fromBool(true)},
                        {QStringLiteral("data"), Value::fromMap(data)}});
              })
        .onFailed([done = finish] {
            done({{QStringLiteral("ok"), Value::fromBool(false)},
                  {QStringLiteral("error"), Value::fromString(Error::describe(std::current_exception()))}});
        });
}

} // namespace vl
