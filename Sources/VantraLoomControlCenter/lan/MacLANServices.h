#pragma once

#include "lan/MacLANService.h"

#include <QByteArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <optional>

namespace vl {

enum class LANSharingRoute { local, remote };
QString rawValue(LANSharingRoute route);

struct LANEndpointConfiguration {
    QString address;
    int port = 0;
    QString password; // empty lets the child choose one
    bool enabled = false;
    bool operator==(const LANEndpointConfiguration&) const = default;
};

struct LANSharingConfiguration {
    LANSharingRoute route = LANSharingRoute::local;
    LANEndpointConfiguration endpoint;
    bool operator==(const LANSharingConfiguration&) const = default;
};

// The configuration of the older single-service layout, read only to convert it.
struct LANServiceConfiguration {
    QString address;
    int port = 0;
    std::optional<QString> password;
    std::optional<LANServiceMode> mode;
    std::optional<bool> shareLocalHost;

    static std::optional<LANServiceConfiguration> decode(const QByteArray& json);
};

struct LANServicesConfiguration {
    int version = 1;
    std::optional<LANEndpointConfiguration> relay;
    std::optional<LANSharingConfiguration> sharing;
    bool operator==(const LANServicesConfiguration&) const = default;

    static LANServicesConfiguration migrate(const LANServiceConfiguration& legacy);
    QByteArray encoded() const;
    // A JSON number that is a whole number, of any size; nothing otherwise.
    static std::optional<double> wholeNumber(const QJsonValue& value);
    // A whole number within int's range (ports, versions); nothing otherwise.
    static std::optional<int> integer(const QJsonValue& value);
    // Nothing when the text is not this file's form (any version is kept as read).
    static std::optional<LANServicesConfiguration> decode(const QByteArray& json);
};

// Runs the relay child and the sharing child, remembers what the user turned on in
// "services.json" (with the password each child really uses), resumes it at launch and refuses to
// stop a relay that this computer's own sharing still goes through.
class MacLANServices : public QObject {
    Q_OBJECT

public:
    static inline const QString unreadableMessage =
        QStringLiteral("无法读取内网服务配置，已保留原文件并停止自动启动。");

    static MacLANServices& shared();

    // The LAN folder of earlier versions, which the default folder takes over whole.
    static QString previousDirectory();
    // MacLANService::directory(), after carrying the earlier folder over into it when it does not
    // exist yet; the earlier folder itself while that copy cannot be made.
    static QString defaultDirectory();

    // Without `storage`, the LAN folder is defaultDirectory().
    explicit MacLANServices(std::optional<QString> runtime, std::optional<QString> storage = std::nullopt,
                            QObject* parent = nullptr);

    MacLANService& relay() { return m_relay; }
    MacLANService& sharing() { return m_sharing; }
    const LANServicesConfiguration& configuration() const { return m_configuration; }
    const std::optional<QString>& message() const { return m_message; }
    bool configurationReadable() const { return m_configurationReadable; }
    QString file() const { return m_file; }

    void startRelay(const LANEndpointConfiguration& endpoint);
    void startSharing(LANSharingRoute route, const LANEndpointConfiguration& endpoint);
    void stopSharing();
    void stopRelay();
    void resumeSavedServices();
    void stopForTermination();
    bool sharingUsesLocalRelay() const;

signals:
    void changed();

private:
    void relayReady(const ConnectionSettings& profile);
    void sharingReady(const ConnectionSettings& profile);
    void save();
    void setMessage(std::optional<QString> message);

    QString m_directory;
    MacLANService m_relay;
    MacLANService m_sharing;
    LANServicesConfiguration m_configuration;
    std::optional<QString> m_message;
    QString m_file;
    std::optional<LANEndpointConfiguration> m_pendingRelay;
    std::optional<LANSharingConfiguration> m_pendingSharing;
    bool m_resumeLocalSharing = false;
    bool m_configurationReadable = true;
};

} // namespace vl
