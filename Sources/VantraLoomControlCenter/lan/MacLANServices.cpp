#include "lan/MacLANServices.h"

#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/PlatformError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <climits>
#include <cmath>
#include <sys/stat.h>

namespace vl {

namespace {

std::optional<LANEndpointConfiguration> endpoint(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto port = LANServicesConfiguration::integer(object.value(QStringLiteral("port")));
    const QJsonValue address = object.value(QStringLiteral("address"));
    const QJsonValue password = object.value(QStringLiteral("password"));
    const QJsonValue enabled = object.value(QStringLiteral("enabled"));
    if (!port || !address.isString() || !password.isString() || !enabled.isBool())
        return std::nullopt;
    return LANEndpointConfiguration{address.toString(), *port, password.toString(), enabled.toBool()};
}

QJsonObject json(const LANEndpointConfiguration& endpoint) {
    return {{QStringLiteral("address"), endpoint.address},
            {QStringLiteral("port"), endpoint.port},
            {QStringLiteral("password"), endpoint.password},
            {QStringLiteral("enabled"), endpoint.enabled}};
}

} // namespace

QString rawValue(LANSharingRoute route) {
    return route == LANSharingRoute::local ? QStringLiteral("local") : QStringLiteral("remote");
}

std::optional<LANServiceConfiguration> LANServiceConfiguration::decode(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue address = object.value(QStringLiteral("address"));
    const auto port = LANServicesConfiguration::integer(object.value(QStringLiteral("port")));
    if (!address.isString() || !port)
        return std::nullopt;
    LANServiceConfiguration result{address.toString(), *port, std::nullopt, std::nullopt, std::nullopt};
    if (const QJsonValue value = object.value(QStringLiteral("password")); !value.isUndefined()) {
        if (!value.isString())
            return std::nullopt;
        result.password = value.toString();
    }
    if (const QJsonValue value = object.value(QStringLiteral("mode")); !value.isUndefined()) {
        result.mode = value.isString() ? lanServiceMode(value.toString()) : std::nullopt;
        if (!result.mode)
            return std::nullopt;
    }
    if (const QJsonValue value = object.value(QStringLiteral("shareLocalHost")); !value.isUndefined()) {
        if (!value.isBool())
            return std::nullopt;
        result.shareLocalHost = value.toBool();
    }
    return result;
}

LANServicesConfiguration LANServicesConfiguration::migrate(const LANServiceConfiguration& legacy) {
    const LANEndpointConfiguration endpoint{legacy.address, legacy.port, legacy.password.value_or(QString()),
                                            true};
    LANServicesConfiguration result;
    const LANServiceMode mode = legacy.mode.value_or(LANServiceMode::direct);
    if (mode == LANServiceMode::join) {
        result.sharing = LANSharingConfiguration{LANSharingRoute::remote, endpoint};
    } else {
        result.relay = endpoint;
        if (!(mode == LANServiceMode::relay && legacy.shareLocalHost == false))
            result.sharing = LANSharingConfiguration{LANSharingRoute::local, endpoint};
    }
    return result;
}

QByteArray LANServicesConfiguration::encoded() const {
    QJsonObject object{{QStringLiteral("version"), version}};
    if (relay)
        object.insert(QStringLiteral("relay"), json(*relay));
    if (sharing)
        object.insert(QStringLiteral("sharing"),
                      QJsonObject{{QStringLiteral("route"), rawValue(sharing->route)},
                                  {QStringLiteral("endpoint"), json(sharing->endpoint)}});
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<LANServicesConfiguration> LANServicesConfiguration::decode(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto version = LANServicesConfiguration::integer(object.value(QStringLiteral("version")));
    if (!version)
        return std::nullopt;
    LANServicesConfiguration result;
    result.version = *version;
    if (const QJsonValue value = object.value(QStringLiteral("relay")); !value.isUndefined()) {
        result.relay = endpoint(value);
        if (!result.relay)
            return std::nullopt;
    }
    if (const QJsonValue value = object.value(QStringLiteral("sharing")); !value.isUndefined()) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonValue route = value.toObject().value(QStringLiteral("route"));
        const auto sharingEndpoint = endpoint(value.toObject().value(QStringLiteral("endpoint")));
        if (!sharingEndpoint || !route.isString())
            return std::nullopt;
        if (route.toString() == QLatin1String("local"))
            result.sharing = LANSharingConfiguration{LANSharingRoute::local, *sharingEndpoint};
        else if (route.toString() == QLatin1String("remote"))
            result.sharing = LANSharingConfiguration{LANSharingRoute::remote, *sharingEndpoint};
        else
            return std::nullopt;
    }
    return result;
}

std::optional<double> LANServicesConfiguration::wholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    return number;
}

std::optional<int> LANServicesConfiguration::integer(const QJsonValue& value) {
    const auto number = wholeNumber(value);
    // The range is checked before any cast: casting a double beyond int's range is undefined.
    if (!number || *number < INT_MIN || *number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*number);
}

MacLANServices& MacLANServices::shared() {
    static MacLANServices* services = [] {
        const QString resources = Paths::resourcesDirectory();
        std::optional<QString> runtime;
        if (!resources.isEmpty())
            runtime = resources + QStringLiteral("/Runtime");
        return new MacLANServices(runtime);
    }();
    return *services;
}

QString MacLANServices::previousDirectory() {
    return Paths::vantraloomDirectory() + QStringLiteral("/LAN");
}

QString MacLANServices::defaultDirectory() {
    const QString folder = MacLANService::directory();
    const QString earlier = previousDirectory();
    struct stat status {};
    // Carried over once: only while the new folder does not exist at all.
    if (::lstat(QFile::encodeName(folder).constData(), &status) == 0 || errno != ENOENT)
        return folder;
    if (::stat(QFile::encodeName(earlier).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return folder;
    try {
        FileManager::createDirectory(QFileInfo(folder).absolutePath(), 0700);
        // A copy, not a move: the earlier folder stays as it was for whatever still reads it.
        FileManager::copyDirectory(earlier, folder);
        return folder;
    } catch (const std::exception&) {
        // Another start of the application may have carried it over meanwhile.
        if (::lstat(QFile::encodeName(folder).constData(), &status) == 0)
            return folder;
        // Until a copy succeeds the services keep using the earlier folder, so the relay keeps
        // its identity and nothing saved meanwhile is lost; the next start tries again.
        return earlier;
    }
}

MacLANServices::MacLANServices(std::optional<QString> runtime, std::optional<QString> storage,
                               QObject* parent)
    : QObject(parent), m_directory(storage ? *storage : defaultDirectory()),
      m_relay(runtime, m_directory + QStringLiteral("/relay")), m_sharing(runtime, m_directory),
      m_file(m_directory + QStringLiteral("/services.json")) {
    std::optional<QByteArray> saved;
    bool failed = false;
    try {
        saved = FileManager::readFileIfExists(m_file);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!saved && !failed) {
        try {
            if (const auto legacy =
                    FileManager::readFileIfExists(m_directory + QStringLiteral("/connection.json")))
                if (const auto decoded = LANServiceConfiguration::decode(*legacy))
                    m_configuration = LANServicesConfiguration::migrate(*decoded);
        } catch (const std::exception&) {
            // A broken legacy file only means there is nothing to convert.
        }
    } else {
        const auto decoded = failed ? std::nullopt : LANServicesConfiguration::decode(*saved);
        if (decoded)
            m_configuration = *decoded;
        if (!decoded || decoded->version != 1) {
            m_configurationReadable = false;
            m_message = unreadableMessage;
        }
    }
    connect(&m_relay, &MacLANService::changed, this, &MacLANServices::changed);
    connect(&m_sharing, &MacLANService::changed, this, &MacLANServices::changed);
    QPointer<MacLANServices> self(this);
    m_relay.onReady = [self](const ConnectionSettings& profile) {
        if (self)
            self->relayReady(profile);
    };
    m_sharing.onReady = [self](const ConnectionSettings& profile) {
        if (self)
            self->sharingReady(profile);
    };
}

void MacLANServices::setMessage(std::optional<QString> message) {
    m_message = std::move(message);
    emit changed();
}

void MacLANServices::startRelay(const LANEndpointConfiguration& endpoint) {
    if (!m_configurationReadable || m_relay.phase() != MacLANService::Phase::stopped)
        return;
    setMessage(std::nullopt);
    m_pendingRelay = endpoint;
    m_relay.start(endpoint.address, endpoint.port,
                  endpoint.password.isEmpty() ? std::nullopt : std::optional<QString>(endpoint.password),
                  LANServiceMode::relay, false);
}

void MacLANServices::startSharing(LANSharingRoute route, const LANEndpointConfiguration& given) {
    if (!m_configurationReadable || m_sharing.phase() != MacLANService::Phase::stopped)
        return;
    setMessage(std::nullopt);
    LANEndpointConfiguration endpoint = given;
    if (route == LANSharingRoute::local) {
        if (m_relay.phase() != MacLANService::Phase::ready || !m_configuration.relay) {
            setMessage(QStringLiteral("请先开启本机中转服务，再通过它共享本机。"));
            return;
        }
        endpoint = *m_configuration.relay;
    }
    m_pendingSharing = LANSharingConfiguration{route, endpoint};
    m_sharing.start(endpoint.address, endpoint.port,
                    endpoint.password.isEmpty() ? std::nullopt : std::optional<QString>(endpoint.password),
                    LANServiceMode::join, true);
}

void MacLANServices::relayReady(const ConnectionSettings& profile) {
    if (!m_pendingRelay)
        return;
    m_configuration.relay =
        LANEndpointConfiguration{m_pendingRelay->address, m_pendingRelay->port, profile.secret, true};
    m_pendingRelay.reset();
    save();
    emit changed();
    if (m_resumeLocalSharing) {
        m_resumeLocalSharing = false;
        startSharing(LANSharingRoute::local, {});
    }
}

void MacLANServices::sharingReady(const ConnectionSettings& profile) {
    if (!m_pendingSharing)
        return;
    m_configuration.sharing = LANSharingConfiguration{
        m_pendingSharing->route,
        {m_pendingSharing->endpoint.address, m_pendingSharing->endpoint.port, profile.secret, true}};
    m_pendingSharing.reset();
    save();
    emit changed();
}

void MacLANServices::stopSharing() {
    if (m_configurationReadable)
        m_message.reset();
    m_resumeLocalSharing = false;
    m_pendingSharing.reset();
    m_sharing.stop();
    if (m_configuration.sharing)
        m_configuration.sharing->endpoint.enabled = false;
    save();
    emit changed();
}

void MacLANServices::stopRelay() {
    if (sharingUsesLocalRelay()) {
        setMessage(QStringLiteral("本机共享正在使用此中转。请先停止共享，或改用另一台中转机。"));
        return;
    }
    if (m_configurationReadable)
        m_message.reset();
    m_resumeLocalSharing = false;
    m_pendingRelay.reset();
    m_relay.stop();
    if (m_configuration.relay)
        m_configuration.relay->enabled = false;
    save();
    emit changed();
}

bool MacLANServices::sharingUsesLocalRelay() const {
    if (m_sharing.phase() == MacLANService::Phase::stopped)
        return false;
    const std::optional<LANSharingConfiguration> inForce =
        m_pendingSharing ? m_pendingSharing : m_configuration.sharing;
    if (inForce && inForce->route == LANSharingRoute::local)
        return true;
    if (m_configuration.relay && inForce && m_configuration.relay->port == inForce->endpoint.port) {
        if (m_configuration.relay->address == inForce->endpoint.address)
            return true;
        if (m_relay.topology() && m_sharing.topology() &&
            m_relay.topology()->relayId == m_sharing.topology()->relayId)
            return true;
    }
    const auto url = [](const MacLANService& service) {
        return service.profile() ? std::optional<QString>(service.profile()->relayURL) : std::nullopt;
    };
    if (url(m_relay) != url(m_sharing))
        return false;
    return m_relay.profile().has_value();
}

void MacLANServices::save() {
    if (!m_configurationReadable)
        return;
    try {
        FileManager::createDirectory(m_directory, 0700);
        FileManager::writeAtomically(m_file, m_configuration.encoded(), 0600);
    } catch (const std::exception&) {
        m_message = QStringLiteral("服务状态已改变，但保存配置失败；下次启动可能无法恢复。");
        emit changed();
    }
}

void MacLANServices::resumeSavedServices() {
    if (!m_configurationReadable || m_relay.phase() != MacLANService::Phase::stopped ||
        m_sharing.phase() != MacLANService::Phase::stopped)
        return;
    const LANServicesConfiguration c = m_configuration;
    m_resumeLocalSharing =
        c.sharing && c.sharing->endpoint.enabled && c.sharing->route == LANSharingRoute::local;
    const bool relayEnabled = c.relay && c.relay->enabled;
    if (relayEnabled)
        startRelay(*c.relay);
    if (c.sharing && c.sharing->endpoint.enabled && c.sharing->route == LANSharingRoute::remote) {
        startSharing(LANSharingRoute::remote, c.sharing->endpoint);
        return;
    }
    if (m_resumeLocalSharing && !relayEnabled) {
        m_resumeLocalSharing = false;
        setMessage(QStringLiteral("本机共享依赖的中转未开启，尚未自动恢复共享。"));
    }
}

void MacLANServices::stopForTermination() {
    m_resumeLocalSharing = false;
    m_pendingRelay.reset();
    m_pendingSharing.reset();
    m_sharing.stop();
    m_relay.stop();
}

} // namespace vl
