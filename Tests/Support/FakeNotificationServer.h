#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace vltest {

// A notification server (org.freedesktop.Notifications) on this process's private bus
// (vltest::privateBus()), on a bus connection of its own: it records every Notify call, answers with
// increasing ids (or an error on demand), and emits ActionInvoked and NotificationClosed when a
// test asks. Construction claims the name; destruction releases it.
class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString applicationName;
        uint replacesID = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        // The id the server answered with; 0 for a refused call.
        uint id = 0;
    };

    explicit FakeNotificationServer(QStringList capabilities = {QStringLiteral("actions"),
                                                                QStringLiteral("body")});
    ~FakeNotificationServer() override;

    // False when the bus or the name was not available.
    bool isRegistered() const { return m_registered; }

    QList<Call> calls;
    QStringList capabilities;
    // Refuse every Notify with an error while set.
    bool refuseNotify = false;

    void invokeAction(uint id, const QString& actionKey);
    void close(uint id, uint reason = 2);

public slots:
    uint Notify(const QString& applicationName, uint replacesID, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    QString m_connectionName;
    QDBusConnection m_bus;
    bool m_registered = false;
    uint m_nextID = 1;
};

} // namespace vltest
