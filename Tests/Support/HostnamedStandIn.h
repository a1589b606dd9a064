#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace vltest {

// hostnamed on the bus that a child process takes for its system bus (run the child with
// DBUS_SYSTEM_BUS_ADDRESS set to busWithoutServicesAddress()): it answers the introspection of its
// object and holds every read of the pretty host name until it is given one to answer with.
// It serves from the main thread, so a read made on the main thread can never be answered: while
// that thread waits for the answer, the stand-in gets nothing.
class HostnamedStandIn : public QDBusVirtualObject {
public:
    explicit HostnamedStandIn(const QString& busAddress);
    ~HostnamedStandIn() override;

    QString introspect(const QString&) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override;

    // Answers the reads held so far, and every later one at once, with `prettyName`.
    void release(const QString& prettyName);

    // The requests this process has sent to hostnamed so far, each counted once it has reached the
    // stand-in: a request of its own goes out on the same connection after them and is answered
    // only after they have been handled. Runs the event loop meanwhile; -1 when it gets no answer.
    int settledRequests();

    // The check of a place that names this computer, reached as the user reaches it: `use` makes
    // one use and gives the name it carried. While the stand-in holds its one read, uses go
    // through at once with `beforeAnswer` and ask hostnamed nothing more; once it answers with
    // "Stand-in Laptop", they carry `afterAnswer`, and the name was read once in all.
    void expectUsesNeverWait(const std::function<std::optional<QString>()>& use, const QString& beforeAnswer,
                             const QString& afterAnswer);

    bool registered = false;
    // Reads of the pretty host name.
    int reads = 0;
    // Every request to hostnamed's object (introspections included).
    int requests = 0;

private:
    void answer();

    QDBusConnection m_bus;
    QList<QDBusMessage> m_held;
    std::optional<QString> m_name;
};

} // namespace vltest
