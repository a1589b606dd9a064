#include "desktop/RemoteDesktopWindows.h"

#include "desktop/MacRemoteDesktopSession.h"
#include "desktop/MacRemoteDesktopWindow.h"
#include "platform/MainQueue.h"
#include "platform/WindowActivation.h"

#include <QApplication>

namespace vl {

RemoteDesktopWindows::RemoteDesktopWindows(std::function<QUrl()> pageLocation)
    : m_pageLocation(std::move(pageLocation)) {}

RemoteDesktopWindows::~RemoteDesktopWindows() {
    for (const auto& window : std::as_const(m_windows)) {
        window->onClose = nullptr;
    }
}

MacRemoteDesktopWindow* RemoteDesktopWindows::window(const QUuid& profileID) const {
    const auto found = m_windows.constFind(profileID);
    return found == m_windows.cend() ? nullptr : found->get();
}

MacRemoteDesktopWindow* RemoteDesktopWindows::openDesktop(const ConnectionSettings& profile) {
    const QUuid id = profile.profileID;
    if (MacRemoteDesktopWindow* open = window(id)) {
        if (open->session()->profile == profile) {
            WindowActivation::bringForward(*open);
            return open;
        }
        // Closing it runs its onClose, which forgets the entry.
        open->close();
        m_windows.remove(id);
    }
    auto created = std::make_shared<MacRemoteDesktopWindow>(profile, m_pageLocation);
    MacRemoteDesktopWindow* raw = created.get();
    raw->onClose = [this, id, raw] {
        const auto found = m_windows.find(id);
        if (found != m_windows.end() && found->get() == raw) {
            // The window is still inside its close handling: it goes once that is over.
            MainQueue::async([gone = *found] {});
            m_windows.erase(found);
        }
    };
    m_windows.insert(id, created);
    WindowActivation::bringForward(*raw);
    return raw;
}

void RemoteDesktopWindows::closeSessions() {
    for (const auto& window : std::as_const(m_windows)) {
        window->session()->close();
    }
}

} // namespace vl
