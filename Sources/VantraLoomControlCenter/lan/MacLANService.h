#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/RelayTopology.h"
#include "infrastructure/AppDiagnostics.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

class QProcess;
class QTimer;

namespace vl {

enum class LANServiceMode { direct, relay, join };
QString rawValue(LANServiceMode mode);
std::optional<LANServiceMode> lanServiceMode(const QString& raw);

// One LAN IPv4 address of this computer and the interface it belongs to.
struct LANAddress {
    QString interface;
    QString address;

    bool operator==(const LANAddress&) const = default;

    // The up, non-loopback unicast IPv4 addresses, sorted stably by interface name.
    static QList<LANAddress> available();
    // The interface of the lowest-metric default IPv4 route in a /proc/net/route table; empty
    // when there is none.
    static QString defaultRouteInterface(const QString& table = QStringLiteral("/proc/net/route"));
    // Entries of `addresses` that pass the unicast rule, sorted stably by interface name.
    static QList<LANAddress> filtered(QList<LANAddress> addresses);
};

// Supervises one child of the companion tool's LAN runtime: validates a start, hands the child its
// configuration line, reads its event lines and publishes the state views show. It never
// restarts a child; reconnecting after a network break is the child's own job.
class MacLANService : public QObject {
    Q_OBJECT

public:
    enum class Phase { stopped, starting, ready, reconnecting, stopping };
    using Recorder = std::function<void(const QString&, const AppDiagnostics::Fields&)>;

    // Longest line, and longest unterminated output, the supervisor accepts.
    static constexpr qsizetype maximumLine = 262144;

    // The default storage folder: the application's data folder + "/LAN".
    static QString directory();

    // `runtime` is the folder holding "node" and "package/dist/cli.js"; none when the
    // application ships without it.
    explicit MacLANService(std::optional<QString> runtime, std::optional<QString> storage = std::nullopt,
                           QObject* parent = nullptr);
    ~MacLANService() override;

    void start(const QString& address, int port, const std::optional<QString>& password, LANServiceMode mode,
               bool shareLocalHost);
    void stop();

    // A relay's address as a join accepts it: a unicast IPv4 literal, or a host name that is not
    // made of digits and dots alone.
    static bool isJoinAddress(const QString& address);

    bool busy() const { return m_phase == Phase::starting || m_phase == Phase::stopping; }

    Phase phase() const { return m_phase; }
    const QString& message() const { return m_message; }
    const std::optional<ConnectionSettings>& profile() const { return m_profile; }
    const std::optional<QString>& pairing() const { return m_pairing; }
    const std::optional<RelayTopology>& topology() const { return m_topology; }
    LANServiceMode activeMode() const { return m_activeMode; }
    bool sharesHost() const { return m_sharesHost; }
    const std::optional<QString>& localHostID() const { return m_localHostID; }
    const std::optional<QString>& bridgeSocket() const { return m_bridgeSocket; }
    QUuid generation() const { return m_generation; }
    const QString& storageDirectory() const { return m_storage; }

    // Called after every valid ready event with the decoded profile.
    std::function<void(const ConnectionSettings&)> onReady;

    // Where diagnostic events go (the shared log unless replaced).
    Recorder recorder;
    // How long a stopping child may take before it is killed.
    std::chrono::milliseconds stopGrace{5000};

    // Consumes output bytes of the child started under `token`; the output handler's entry point.
    void consume(const QByteArray& bytes, const QUuid& token);

signals:
    // Any published field changed.
    void changed();

private:
    void setPhase(Phase phase);
    void setMessage(const QString& message);
    void failureStop(const QString& message);
    void handleLine(const QByteArray& line);
    void exited(const QUuid& token, int code);
    void end();
    void record(const QString& event, const AppDiagnostics::Fields& fields = {});
    bool active() const;

    std::optional<QString> m_runtime;
    QString m_storage;
    Phase m_phase = Phase::stopped;
    QString m_message;
    std::optional<ConnectionSettings> m_profile;
    std::optional<QString> m_pairing;
    std::optional<RelayTopology> m_topology;
    LANServiceMode m_activeMode = LANServiceMode::direct;
    bool m_sharesHost = true;
    std::optional<QString> m_localHostID;
    std::optional<QString> m_bridgeSocket;
    QPointer<QProcess> m_process;
    QPointer<QTimer> m_killTimer;
    QByteArray m_buffer;
    QUuid m_generation;
    bool m_requestedStop = false;
    bool m_hasFailure = false;
    bool m_failureStop = false;
};

QString rawValue(MacLANService::Phase phase);

} // namespace vl
