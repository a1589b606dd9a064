#include "lan/MacLANService.h"

#include "Shared/profile/LANConnection.h"
#include "Shared/profile/PairingCode.h"
#include "cli/CLIInstallation.h"
#include "platform/Graphemes.h"
#include "platform/Paths.h"
#include "platform/UUIDText.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace vl {

QString rawValue(LANServiceMode mode) {
    switch (mode) {
    case LANServiceMode::direct:
        return QStringLiteral("direct");
    case LANServiceMode::relay:
        return QStringLiteral("relay");
    case LANServiceMode::join:
        return QStringLiteral("join");
    }
    return {};
}

std::optional<LANServiceMode> lanServiceMode(const QString& raw) {
    for (const auto mode : {LANServiceMode::direct, LANServiceMode::relay, LANServiceMode::join})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

QString rawValue(MacLANService::Phase phase) {
    switch (phase) {
    case MacLANService::Phase::stopped:
        return QStringLiteral("stopped");
    case MacLANService::Phase::starting:
        return QStringLiteral("starting");
    case MacLANService::Phase::ready:
        return QStringLiteral("ready");
    case MacLANService::Phase::reconnecting:
        return QStringLiteral("reconnecting");
    case MacLANService::Phase::stopping:
        return QStringLiteral("stopping");
    }
    return {};
}

QList<LANAddress> LANAddress::filtered(QList<LANAddress> addresses) {
    addresses.removeIf([](const LANAddress& entry) { return !LANConnection::isUnicastIPv4(entry.address); });
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const LANAddress& a, const LANAddress& b) { return a.interface < b.interface; });
    return addresses;
}

QString LANAddress::defaultRouteInterface(const QString& table) {
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString best;
    qint64 bestMetric = -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000")
            continue;
        bool ok = false;
        const qint64 metric = fields[6].toLongLong(&ok);
        if (!ok)
            continue;
        if (bestMetric < 0 || metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromUtf8(fields[0]);
        }
    }
    return best;
}

QList<LANAddress> LANAddress::available() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    QList<LANAddress> found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char host[1025] = {};
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        found.append({QString::fromUtf8(entry->ifa_name), QString::fromLatin1(host)});
    }
    ::freeifaddrs(list);
    return filtered(found);
}

bool MacLANService::isJoinAddress(const QString& address) {
    if (LANConnection::isUnicastIPv4(address))
        return true;
    static const QRegularExpression digits(QStringLiteral("^[\\d.]+$"));
    static const QRegularExpression hostName(
        QStringLiteral(
            "^(?=.{1,253}$)[a-z\\d](?:[a-z\\d-]*[a-z\\d])?(?:\\.[a-z\\d](?:[a-z\\d-]*[a-z\\d])?)*$"),
        QRegularExpression::CaseInsensitiveOption);
    return !digits.match(address).hasMatch() && hostName.match(address).hasMatch();
}

QString MacLANService::directory() {
    return Paths::applicationSupportDirectory() + QStringLiteral("/LAN");
}

MacLANService::MacLANService(std::optional<QString> runtime, std::optional<QString> storage, QObject* parent)
    : QObject(parent), m_runtime(std::move(runtime)), m_storage(storage.value_or(directory())),
      m_message(QStringLiteral("尚未开启")), m_generation(QUuid::createUuid()) {
    recorder = [](const QString& event, const AppDiagnostics::Fields& fields) {
        AppDiagnostics::shared().record(event, fields);
    };
}

MacLANService::~MacLANService() {
    // The child is owned by this object, so it ends with it rather than outliving its supervisor.
    if (m_process) {
        m_process->disconnect(this);
        m_process->closeWriteChannel();
        m_process->terminate();
        if (!m_process->waitForFinished(200))
            m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void MacLANService::record(const QString& event, const AppDiagnostics::Fields& fields) {
    if (recorder)
        recorder(event, fields);
}

void MacLANService::setPhase(Phase phase) {
    m_phase = phase;
}

void MacLANService::setMessage(const QString& message) {
    m_message = message;
}

bool MacLANService::active() const {
    return m_phase == Phase::starting || m_phase == Phase::ready || m_phase == Phase::reconnecting;
}

void MacLANService::start(const QString& address, int port, const std::optional<QString>& password,
                          LANServiceMode mode, bool shareLocalHost) {
    if (m_phase != Phase::stopped)
        return;

    const bool addressValid =
        mode == LANServiceMode::join ? isJoinAddress(address) : LANConnection::isUnicastIPv4(address);
    if (!addressValid || port < 1024 || port > 65535) {
        setMessage(mode == LANServiceMode::join
                       ? QStringLiteral("请输入中转机 IP 或主机名，端口须为 1024–65535。")
                       : QStringLiteral("请选择本机 IP，端口须为 1024–65535。"));
        emit changed();
        return;
    }
    if (password && (password->isEmpty() || Graphemes::exceeds(*password, 256))) {
        setMessage(QStringLiteral("密码须为 1–256 个字符；留空可自动生成。"));
        emit changed();
        return;
    }
    if (!m_runtime) {
        setMessage(QStringLiteral("找不到内置服务组件"));
        emit changed();
        return;
    }
    const QString node = *m_runtime + QStringLiteral("/node");
    const QString cli = *m_runtime + QStringLiteral("/package/dist/cli.js");
    const QFileInfo nodeInfo(node);
    if (!nodeInfo.isFile() || !nodeInfo.isExecutable() || !QFileInfo::exists(cli)) {
        setMessage(QStringLiteral("当前 App 缺少内置服务组件，请安装包含内网直连的新版本。"));
        emit changed();
        return;
    }

    m_generation = QUuid::createUuid();
    m_requestedStop = m_hasFailure = m_failureStop = false;
    m_buffer.clear();
    m_profile.reset();
    m_pairing.reset();
    m_topology.reset();
    m_localHostID.reset();
    m_activeMode = mode;
    m_sharesHost = !(mode == LANServiceMode::relay && !shareLocalHost);
    const QString attempt = UUIDText::string(m_generation);
    record(QStringLiteral("lan.start_requested"), {{QStringLiteral("address"), address},
                                                   {QStringLiteral("port"), QString::number(port)},
                                                   {QStringLiteral("attempt"), attempt}});

    // The child is the application's own component and gets the whole environment: the user's
    // certificate, proxy and locale settings reach its connections as they reach ours.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), *m_runtime + QLatin1Char(':') + CLIInstallation::fallbackPath);
    environment.insert(QStringLiteral("VL_LAN_DIR"), m_storage);

    auto* process = new QProcess(this);
    process->setProgram(node);
    process->setArguments({cli, QStringLiteral("lan-app")});
    process->setWorkingDirectory(Paths::homeDirectory());
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    const QUuid token = m_generation;
    QPointer<MacLANService> self(this);
    connect(process, &QProcess::readyReadStandardOutput, this, [self, process, token] {
        if (self)
            self->consume(process->readAllStandardOutput(), token);
    });
    connect(process, &QProcess::finished, this, [self, process, token](int code, QProcess::ExitStatus) {
        if (!self)
            return;
        // The last lines the child wrote before exiting still count.
        self->consume(process->readAllStandardOutput(), token);
        self->exited(token, code);
        process->deleteLater();
    });
    m_process = process;
    setPhase(Phase::starting);
    setMessage(QStringLiteral("正在开启内网服务…"));
    emit changed();

    QJsonObject configuration{{QStringLiteral("address"), address},
                              {QStringLiteral("port"), port},
                              {QStringLiteral("mode"), rawValue(mode)},
                              {QStringLiteral("shareLocalHost"), shareLocalHost}};
    if (password)
        configuration.insert(QStringLiteral("password"), *password);
    const QByteArray line = QJsonDocument(configuration).toJson(QJsonDocument::Compact) + '\n';

    process->start();
    const bool launched = process->waitForStarted(10000);
    if (!launched || process->write(line) != line.size()) {
        PlatformError error = launched ? PlatformError::posix(EPIPE) : PlatformError::posix(ENOENT);
        record(QStringLiteral("lan.launch_failed"), AppDiagnostics::error(error));
        failureStop(QStringLiteral("无法启动内置服务，请检查 App 是否完整。"));
    }
}

void MacLANService::failureStop(const QString& message) {
    setMessage(message);
    m_failureStop = true;
    stop();
}

void MacLANService::stop() {
    if (!m_process) {
        setPhase(Phase::stopped);
        emit changed();
        return;
    }
    m_requestedStop = true;
    setPhase(Phase::stopping);
    m_profile.reset();
    m_pairing.reset();
    m_topology.reset();
    record(QStringLiteral("lan.stop_requested"),
           {{QStringLiteral("attempt"), UUIDText::string(m_generation)}});
    emit changed();
    m_process->closeWriteChannel();
    if (m_process->state() == QProcess::NotRunning) {
        end();
        return;
    }
    m_process->terminate();
    // A child that ignores SIGTERM must not keep the service in stopping for ever. The timer
    // serves every child in turn, so it kills whichever child is stopping when it fires (end()
    // stops it once that child is gone).
    if (!m_killTimer) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] {
            if (m_phase == Phase::stopping && m_process && m_process->state() != QProcess::NotRunning)
                m_process->kill();
        });
        m_killTimer = timer;
    }
    m_killTimer->start(stopGrace);
}

void MacLANService::consume(const QByteArray& bytes, const QUuid& token) {
    if (token != m_generation || !m_process || !active())
        return;
    m_buffer.append(bytes);
    qsizetype newline;
    while ((newline = m_buffer.indexOf('\n')) >= 0) {
        if (!active())
            return;
        const QByteArray line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        if (line.size() > maximumLine) {
            failureStop(QStringLiteral("服务响应过大"));
            return;
        }
        handleLine(line);
    }
    if (active() && m_buffer.size() > maximumLine)
        failureStop(QStringLiteral("服务响应无效"));
}

void MacLANService::handleLine(const QByteArray& line) {
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const QJsonValue eventValue = object.value(QStringLiteral("event"));
    if (!eventValue.isString())
        return;
    const QString event = eventValue.toString();
    const QString attempt = UUIDText::string(m_generation);

    if (event == QLatin1String("ready")) {
        const QJsonValue pairingValue = object.value(QStringLiteral("pairing"));
        std::optional<ConnectionSettings> parsed;
        if (pairingValue.isString()) {
            try {
                parsed = PairingCode::parse(pairingValue.toString());
            } catch (const std::exception&) {
            }
        }
        if (!parsed) {
            failureStop(QStringLiteral("配对信息无效"));
            return;
        }
        m_pairing = pairingValue.toString();
        m_profile = parsed;
        setPhase(Phase::ready);
        setMessage(QStringLiteral("内网服务已就绪"));
        const QJsonValue host = object.value(QStringLiteral("hostId"));
        m_localHostID = host.isString() ? std::optional<QString>(host.toString()) : std::nullopt;
        const QJsonValue bridge = object.value(QStringLiteral("bridgeSocket"));
        m_bridgeSocket = bridge.isString() ? std::optional<QString>(bridge.toString()) : std::nullopt;
        if (m_activeMode == LANServiceMode::join)
            setMessage(QStringLiteral("已连接中转机，本机会话可被访问"));
        else if (m_activeMode == LANServiceMode::relay)
            setMessage(m_sharesHost ? QStringLiteral("中转已就绪，同时共享本机")
                                    : QStringLiteral("中转已就绪，等待其他电脑接入"));
        emit changed();
        record(QStringLiteral("lan.ready"), AppDiagnostics::connection(*parsed));
        if (onReady)
            onReady(*parsed);
    } else if (event == QLatin1String("topology")) {
        const QJsonValue value = object.value(QStringLiteral("topology"));
        m_topology = value.isObject() ? RelayTopology::decode(value) : std::nullopt;
        if (m_activeMode == LANServiceMode::relay && m_phase == Phase::ready && m_topology) {
            const auto count = [this](RelayTopology::Node::Role role) {
                return std::count_if(m_topology->nodes.cbegin(), m_topology->nodes.cend(),
                                     [role](const RelayTopology::Node& node) { return node.role == role; });
            };
            setMessage(QStringLiteral("中转运行中 · %1 台电脑 · %2 个客户端")
                           .arg(count(RelayTopology::Node::Role::host))
                           .arg(count(RelayTopology::Node::Role::client)));
        }
        emit changed();
    } else if (event == QLatin1String("connection_state")) {
        const QJsonValue connected = object.value(QStringLiteral("connected"));
        if (connected.isBool() && !connected.toBool()) {
            m_topology.reset();
            if (m_phase == Phase::ready) {
                setPhase(Phase::reconnecting);
                setMessage(QStringLiteral("中转连接已断开，正在自动重连…"));
            }
        } else if (m_phase == Phase::reconnecting) {
            setPhase(Phase::ready);
            setMessage(QStringLiteral("已重新连接中转机"));
        }
        emit changed();
    } else if (event == QLatin1String("diagnostic")) {
        const QJsonValue code = object.value(QStringLiteral("code"));
        if (!code.isString())
            return;
        AppDiagnostics::Fields fields;
        const QJsonValue given = object.value(QStringLiteral("fields"));
        if (given.isObject()) {
            const QJsonObject members = given.toObject();
            const bool allStrings = std::all_of(members.begin(), members.end(),
                                                [](const auto& value) { return value.isString(); });
            if (allStrings)
                for (auto it = members.begin(); it != members.end(); ++it)
                    fields.insert(it.key(), it->toString());
        }
        const QJsonValue source = object.value(QStringLiteral("source"));
        fields.insert(QStringLiteral("source"),
                      source.isString() ? source.toString() : QStringLiteral("supervisor"));
        record(QStringLiteral("lan.") + code.toString(), fields);
    } else if (event == QLatin1String("error")) {
        m_hasFailure = true;
        const QJsonValue text = object.value(QStringLiteral("message"));
        setMessage(text.isString() ? text.toString() : QStringLiteral("内网服务启动失败"));
        record(QStringLiteral("lan.start_failed"), {{QStringLiteral("attempt"), attempt}});
        emit changed();
    } else if (event == QLatin1String("stopped")) {
        if (!m_hasFailure)
            setMessage(QStringLiteral("内网服务已断开"));
        record(QStringLiteral("lan.disconnected"), {{QStringLiteral("attempt"), attempt}});
        emit changed();
    }
}

void MacLANService::exited(const QUuid& token, int code) {
    record(QStringLiteral("lan.supervisor_exited"), {{QStringLiteral("attempt"), UUIDText::string(token)},
                                                     {QStringLiteral("code"), QString::number(code)}});
    if (token != m_generation || !m_process)
        return;
    end();
}

void MacLANService::end() {
    const bool wasUp = m_phase == Phase::ready || m_phase == Phase::reconnecting;
    if (m_killTimer)
        m_killTimer->stop();
    if (m_process) {
        m_process->disconnect(this);
        m_process->closeWriteChannel();
        if (m_process->state() == QProcess::NotRunning)
            m_process->deleteLater();
        else {
            // Still running (a kill is under way): let it finish on its own and go.
            connect(m_process, &QProcess::finished, m_process, &QObject::deleteLater);
        }
    }
    m_process = nullptr;
    m_buffer.clear();
    m_profile.reset();
    m_pairing.reset();
    m_topology.reset();
    m_localHostID.reset();
    m_bridgeSocket.reset();
    setPhase(Phase::stopped);
    if (m_failureStop) {
    } else if (m_requestedStop) {
        setMessage(QStringLiteral("内网服务已关闭"));
    } else if (m_hasFailure) {
    } else if (wasUp || m_message == QLatin1String("正在开启内网服务…")) {
        setMessage(QStringLiteral("内网服务已退出，请重新开启。"));
    }
    emit changed();
}

} // namespace vl
