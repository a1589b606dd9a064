#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QHash>
#include <QUuid>

#include <functional>
#include <memory>

class QUrl;

namespace vl {

class MacRemoteDesktopWindow;

// The viewer windows of the control-center model, at most one per connection profile, keyed by the
// profile's UUID. The model's openDesktop() and its termination step forward here.
class RemoteDesktopWindows {
public:
    // `pageLocation` is for tests; the application's page is the default.
    explicit RemoteDesktopWindows(std::function<QUrl()> pageLocation = {});
    ~RemoteDesktopWindows();

    // Brings the profile's window forward when it was opened with this very profile; otherwise
    // closes it and opens a new one. Returns the window shown.
    MacRemoteDesktopWindow* openDesktop(const ConnectionSettings& profile);
    // At termination: every session runs its closing steps; the windows stay as they are.
    void closeSessions();

    MacRemoteDesktopWindow* window(const QUuid& profileID) const;
    int count() const { return int(m_windows.size()); }

private:
    std::function<QUrl()> m_pageLocation;
    QHash<QUuid, std::shared_ptr<MacRemoteDesktopWindow>> m_windows;
};

} // namespace vl
