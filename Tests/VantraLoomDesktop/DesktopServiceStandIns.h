#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QThread>
#include <atomic>

namespace vldtest {

// GNOME Shell's D-Bus face, as far as its overview goes: counts the times it was asked to show it.
class ShellStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell")
    Q_PROPERTY(bool OverviewActive READ overviewActive WRITE setOverviewActive)
public:
    explicit ShellStandIn(std::atomic<int>& shown) : shown(shown) {}
    bool overviewActive() const { return false; }
    void setOverviewActive(bool active);

private:
    std::atomic<int>& shown;
};

// KWin's global shortcuts, where its overview is the shortcut "Overview": counts its invocations.
class KWinShortcutsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kglobalaccel.Component")
public:
    explicit KWinShortcutsStandIn(std::atomic<int>& shown) : shown(shown) {}
public slots:
    void invokeShortcut(const QString& name);

private:
    std::atomic<int>& shown;
};

// A desktop's service on this test process's private bus (vltest::privateBusAddress()) under its
// well-known name. It answers on a thread of its own, as a test's thread waits for the helper's
// reply meanwhile; it takes `object` and deletes it there.
class DesktopService {
public:
    DesktopService(QObject* object, const QString& name, const QString& path);
    ~DesktopService();

    bool isRegistered() const { return registered; }

private:
    QThread thread;
    QObject* object;
    QString name;
    QString connectionName;
    QDBusConnection bus;
    bool registered = false;
};

} // namespace vldtest
