#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QList>
#include <QString>
#include <optional>

namespace vl {

// The peer tool host: registers this computer as a peer on each connection that its configuration
// authorises and serves the tool requests that arrive there.
//
// This is its first stage: it reads its configuration file and follows the profile list, but no
// connection is authorised yet (no grants exist), so it opens no link.
class MacPeerService {
public:
    // With a file, the configuration is read from it; an unreadable or malformed file leaves the
    // service closed for the life of the process (it is never overwritten). Without one, a fresh
    // configuration lives in memory.
    explicit MacPeerService(std::optional<QString> file);

    const std::optional<QString>& file() const { return m_file; }
    // True when the configuration file could not be read.
    bool isClosed() const { return m_closed; }

    // Reconciles the links with the profiles; links of removed profiles are closed.
    void refresh(const QList<ConnectionSettings>& profiles);
    // Cancels running requests and disconnects every link.
    void disconnect();

    // The profiles of the last refresh.
    const QList<ConnectionSettings>& profiles() const { return m_profiles; }
    // How many links are open.
    int linkCount() const { return 0; }

private:
    std::optional<QString> m_file;
    bool m_closed = false;
    QList<ConnectionSettings> m_profiles;
};

} // namespace vl
