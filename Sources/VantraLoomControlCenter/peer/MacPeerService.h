#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "peer/MacPeerConfiguration.h"
#include "peer/MacPeerLink.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vl {

// This computer as a peer on every saved connection that names a Host: one link per connection
// identity, the configuration (identity and grants) in memory, and the only writer of its file.
// An unreadable file closes the feature for the life of the process and is never overwritten.
class MacPeerService : public QObject {
    Q_OBJECT
public:
    explicit MacPeerService(std::optional<QString> file, QObject* parent = nullptr);
    ~MacPeerService() override;

    const std::optional<QString>& file() const { return m_file; }
    const MacPeerConfiguration& configuration() const { return m_configuration; }
    const QMap<QString, QString>& statuses() const { return m_statuses; }
    const std::optional<QString>& error() const { return m_error; }
    bool isValid() const { return m_valid; }
    // True when the configuration file could not be read.
    bool isClosed() const { return !m_valid; }

    void refresh(const QList<ConnectionSettings>& profiles);
    void disconnect();
    MacPeerPermission permission(const ConnectionSettings& profile) const;
    void setPermission(const MacPeerPermission& permission, const ConnectionSettings& profile);

    int linkCount() const { return int(m_links.size()); }
    MacPeerLink* link(const QString& scope) const;

    // "vantraloom.lan" requests go here once the LAN automation sets it; until then the executor
    // answers them.
    MacPeerLink::LANHandler lanHandler;
    // The time links see, in milliseconds; tests move it.
    std::function<qint64()> clock;

signals:
    // After any published field (configuration, statuses, error) changed.
    void changed();

private:
    void setError(std::optional<QString> error);

    std::optional<QString> m_file;
    MacPeerConfiguration m_configuration;
    QMap<QString, QString> m_statuses;
    std::optional<QString> m_error;
    bool m_valid = true;
    std::map<QString, std::unique_ptr<MacPeerLink>> m_links;
};

} // namespace vl
