#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace vl {

// One running copy of the application per desktop session: launching it again brings the running
// copy forward instead of starting a second one beside it (which would share its keyring items,
// settings and files). The first copy owns a well-known name on the session bus, the application
// id, and answers org.freedesktop.Application's Activate there; a later launch finds the name
// taken, asks its owner to activate and ends. The bus releases the name however its owner ends, so
// a copy that died leaves nothing behind that could turn the next launch away.
class ApplicationInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    enum class Outcome {
        primary,    // this copy owns the name and runs
        handedOver, // the running copy was asked to come forward; this one ends
        noBus,      // no session bus: nothing can tell whether another copy runs, so this one runs
        noAnswer,   // another copy owns the name but did not answer
    };

    ApplicationInstance(const QString& applicationId, const QDBusConnection& bus);
    ~ApplicationInstance() override;

    // Claims the name, or hands this launch over to the copy that owns it, waiting at most
    // `timeoutMs` for its answer. The launch's activation token (XDG_ACTIVATION_TOKEN) goes along,
    // so the desktop lets the running copy take the focus, and so does its X start-up id
    // (`startupId`, from DESKTOP_STARTUP_ID), so the running copy ends the start-up notification
    // the launcher shows for this launch.
    Outcome claimOrHandOver(const QByteArray& startupId = {}, int timeoutMs = 10000);

    // Gives the name up: a launch while this copy is quitting then starts anew rather than
    // handing over to a copy that no longer answers.
    void release();

    // Runs on the main thread when a later launch asks this copy to come forward, with the time
    // of the user action the launch began with when its start-up id says it (else 0); the launch's
    // start-up notification is ended right after it.
    std::function<void(quint32 userTime)> onActivate;

    static QString objectPath(const QString& applicationId);

public slots:
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);

private:
    QString m_id;
    QDBusConnection m_bus;
    bool m_registered = false;
    bool m_owned = false;
};

} // namespace vl
