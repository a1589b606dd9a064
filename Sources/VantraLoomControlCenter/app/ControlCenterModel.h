#pragma once

#include "Shared/client/VantraloomClient.h"
#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionProfileState.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/RelayTopology.h"
#include "app/AgentRecord.h"
#include "app/Clock.h"
#include "app/MacHostMonitor.h"
#include "chat/MacNotificationRoute.h"
#include "chat/MacNotificationTransitions.h"
#include "connections/MacConnectionStore.h"
#include "peer/MacPeerService.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QWidget;

namespace vl {

class MacNotificationCoordinator;
class MacSessionCreation;
class TerminalSessionController;
class TerminalWindowController;
class RemoteDesktopWindows;
class SessionNavigatorWindow;
class UserDefaults;

// The application's one hub: the saved profiles and the selected one, the relay connection of the
// selected profile, the agent list ordered by attention, the relay topology and a one-line status,
// kept fresh by a 3-second refresh tick. Every window and page reads it and is told of each change
// by the property's own signal. Main thread only; every callback it hands out holds it weakly.
class ControlCenterModel final : public QObject, public VantraloomClientListener {
    Q_OBJECT
public:
    // The state of the agent list (and of the navigator's list).
    class LoadState {
    public:
        enum class Kind { loading, ready, error };

        static LoadState loading() { return LoadState(Kind::loading); }
        static LoadState ready() { return LoadState(Kind::ready); }
        static LoadState error(QString message) { return LoadState(Kind::error, std::move(message)); }

        Kind kind() const { return m_kind; }
        // The text of an error; empty for the other cases.
        const QString& message() const { return m_message; }

        bool operator==(const LoadState&) const = default;

    private:
        explicit LoadState(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}
        Kind m_kind;
        QString m_message;
    };

    // The result of a probe of the phone/watch hub: the exit status and the output.
    struct ProbeResult {
        int exitCode = -1;
        QString output;
    };

    // Called off the main thread.
    using ConnectionLoader = std::function<QList<ConnectionSettings>()>;
    using LocalAgentLoader = std::function<QList<AgentRecord>()>;
    // Opens one agent's session (the window-owning side of the application installs it).
    using SessionOpener =
        std::function<void(const AgentRecord& agent, const std::optional<ConnectionSettings>& profile,
                           const std::optional<MacNotificationRoute>& route)>;
    // Shows a modal message: the message text and the informative text.
    using AlertPresenter = std::function<void(const QString& text, const QString& informativeText)>;
    using ClientFactory = std::function<std::unique_ptr<VantraloomClient>(const ConnectionSettings&,
                                                                          VantraloomClientListener*)>;

    struct Options {
        // The agent context document of this computer.
        QString contextPath;
        // Given profiles replace the keychain load (no active profile is restored then).
        std::optional<QList<ConnectionSettings>> profiles;
        // The application runs services: the peer host with its file, the refresh timer, relay
        // connections, the hub probe. Tests and previews leave them off.
        bool startServices = false;
        MacConnectionStore connectionStore{MacConnectionStore::applicationService};
        // The companion tool's settings file when chosen explicitly.
        std::optional<QString> cliSettingsPath;
        // The notification coordinator; the shared one when unset.
        MacNotificationCoordinator* notifications = nullptr;
        // Replaces the keychain read.
        ConnectionLoader loadConnections;
        // The agents of this computer; without one the services' default loader, or none.
        LocalAgentLoader loadLocalAgents;

        // "Now" for retry times and time stamps.
        Clock clock = systemClock();
        // How relay clients are made; a plain client without peer tools when unset.
        ClientFactory makeClient;
        // Where "activeMacConnection" lives; the standard defaults when unset.
        UserDefaults* defaults = nullptr;
        // The refresh tick with services on.
        std::chrono::milliseconds refreshInterval{3000};
        // The environment the companion tool's variables are read from; the process's when unset.
        std::optional<QMap<QString, QString>> environment;
        // How the phone/watch hub is asked (tests use fake tools); the login shell's "vl peer info"
        // with a 4-second limit when unset.
        std::function<ProbeResult()> probeHub;
        // Shows alerts with services on; a message box when unset.
        AlertPresenter presentAlert;
    };

    static constexpr qint64 retryAfterFailureMs = 6000;
    static constexpr qint64 retryAfterServerErrorMs = 10000;

    explicit ControlCenterModel(Options options, QObject* parent = nullptr);
    ~ControlCenterModel() override;

    // ---- published state ----
    const QList<AgentRecord>& agents() const { return m_agents; }
    const std::optional<QDateTime>& generatedAt() const { return m_generatedAt; }
    const LoadState& state() const { return m_state; }
    const QString& phoneHubStatus() const { return m_phoneHubStatus; }
    bool phoneHubOnline() const { return m_phoneHubOnline; }
    const std::optional<RelayTopology>& topology() const { return m_topology; }
    const QList<ConnectionSettings>& profiles() const { return m_profiles; }
    const std::optional<QUuid>& activeProfileID() const { return m_activeProfileID; }
    const std::optional<QString>& settingsError() const { return m_settingsError; }
    bool loadingConnections() const { return m_loadingConnections; }
    const std::optional<QString>& notificationError() const { return m_notificationError; }

    // The selected profile; none for this computer or an id that names no profile.
    std::optional<ConnectionSettings> activeProfile() const;

    // "VL" and, when agents need attention, their number ("VL 3").
    QString menuTitle() const;

    // One tick: peer links, notification monitors, local agents, and the relay connection of the
    // active profile (connect when due, else ask for the session list) or this computer's list.
    void refresh();

    // The shutdown step: stops the tick and the background work and disconnects every connection.
    void disconnectTerminals();

    bool servicesEnabled() const { return m_servicesEnabled; }
    // The agents of this computer found by the last local refresh.
    const QList<AgentRecord>& liveLocalAgents() const { return m_liveLocalAgents; }
    // Whether a local refresh is running.
    bool isRefreshingLocalAgents() const { return m_localRefresh.has_value(); }

    // Runs a program (inheriting this process's environment) with its output and errors read
    // together while it runs; one still running at `timeout` is asked to end, and killed with its
    // process group when it does not. (-1, "") when it cannot start. Blocks; never on the main thread.
    static ProbeResult runAndCapture(const QString& program, const QStringList& arguments,
                                     std::chrono::milliseconds timeout);
    // The status line of a hub probe.
    static QString describePhoneHub(int exitCode, const QString& output);

    // The relay client of the active profile, and whether its handshake is done.
    VantraloomClient* remote() const { return m_remote.get(); }
    bool remoteReady() const { return m_remoteReady; }
    const QDateTime& retryAt() const { return m_retryAt; }
    const MacPeerService& peer() const { return m_peer; }
    // The peer settings page changes grants through it.
    MacPeerService& peer() { return m_peer; }
    const QMap<QUuid, std::shared_ptr<MacHostMonitor>>& monitors() const { return m_monitors; }

    // ---- opening sessions ----

    // Replaces how sessions are opened (tests watch the requests instead of opening windows).
    void setSessionOpener(SessionOpener opener) { m_sessionOpener = std::move(opener); }
    // Opens an agent's session for a profile (none: this computer), with the route of a tapped
    // notification or none: re-shows its window (or its live navigator session) when one is open
    // with the same connection, else makes the session (a local launch is worked out off the main
    // thread) and shows it in a window of its own or in the navigator, as the window mode says
    // when it is ready. A second request while the session is being made does nothing.
    void open(const AgentRecord& agent, const std::optional<ConnectionSettings>& profile,
              const std::optional<MacNotificationRoute>& route);
    // Prepares the new-session workflow for the active profile (or this computer's Host through
    // the companion tool's profile): replaces any workflow that is not creating, or publishes why
    // none can be made. A session it creates opens as the window mode says.
    void prepareNewSession();
    MacSessionCreation* sessionCreator() const { return m_sessionCreator.get(); }
    const std::optional<QString>& sessionCreationError() const { return m_sessionCreationError; }

    // Shows the session navigator, made on first use and kept for the model's life.
    void showSessionNavigator();
    // Moves the live sessions after the window mode ("session.windowMode") changed: into the
    // navigator (the front-most standalone window's session becomes the visible one), or the
    // navigator's visible session back into a window of its own. Sessions stay connected.
    void applySessionWindowMode();
    // The user defaults the model reads ("session.windowMode", ...).
    UserDefaults& defaults() const;
    // The session navigator once it was needed; none before.
    SessionNavigatorWindow* sessionNavigator() const { return m_navigator.get(); }

    // The standalone terminal windows by session key.
    const QMap<QString, TerminalWindowController*>& terminals() const { return m_terminals; }
    // Session keys whose session is being made.
    const QSet<QString>& openingSessions() const { return m_openingSessions; }
    // A tapped notification: resolves its route to a saved profile or to a session still listed
    // on this computer, selects it and opens the session; shows why not otherwise. Taps that come
    // before the saved profiles and the first local agents are known wait and are opened then, in
    // their order.
    void openNotification(const MacNotificationRoute& route);
    // Records a failure to open a notification's session and, with services on, shows it.
    void showNotificationError(const QString& message);

    // ---- remote desktop ----

    static inline const QString desktopProfileErrorText =
        QStringLiteral("无法读取本机 Host 的连接信息，请先选择已配置的 Host，或在设置中开启本机服务。");
    // The viewer window of the active profile (none: the companion tool's profile with this
    // computer's host id): brought forward when it was opened with this very profile, else opened
    // anew in place of an older one.
    void openDesktop();
    // At termination: every open viewer session runs its closing steps; the windows stay.
    void closeDesktopSessions();
    RemoteDesktopWindows& desktops() { return *m_desktops; }

    // ---- profile operations (main thread; each completes before it returns) ----

    // Errors of the model's own making are PlatformErrors of this domain, thrown as PlatformFailure.
    static inline const QString errorDomain = QStringLiteral("Connection");
    enum ErrorCode : qint64 {
        // The profile to save is invalid; the text is its English validation message.
        invalidProfile = 1,
        // The saved profiles are still being read.
        profilesLoading = 2,
    };

    // Selects a profile, or this computer with none: the list and status start afresh and a
    // profile connects at once. Ignored while the profiles load and for an id of no profile.
    void selectProfile(const std::optional<QUuid>& id);
    // Saves (adds or replaces) a profile and, with `connect`, selects it. Returns the stored form.
    // Throws PlatformFailure: the two errors above or the keychain's.
    ConnectionSettings saveProfile(const ConnectionSettings& profile, bool connect);
    // Removes every profile with this id, closing what belongs to it. Throws PlatformFailure.
    void removeProfile(const QUuid& id);
    // Imports the companion tool's profile from `path` (environment overrides apply only to the
    // default file), saves it and selects it. Returns the active profile.
    ConnectionSettings importCLIConnection(const std::optional<QString>& path);
    // Writes the active profile into the companion tool's settings file; nothing without one.
    void exportCLIConnection();
    // Pairs this computer with the companion tool in one step: a new connection code, its profile
    // (named after this computer) saved and selected, and written into the tool's settings file.
    // Returns the code.
    QString createLocalCLIPairing();
    // Saves a profile for the Host `hostID` of `base`'s relay (named after its topology node when
    // there is one) and selects it.
    void connectTopologyHost(const QString& hostID, const ConnectionSettings& base,
                             const std::optional<RelayTopology>& topology);

    // The notification switch changed, or the settings page appeared or the application became
    // active: with services on, the coordinator re-reads the system permission (asking the user
    // only while notifications are on) and the notification monitors follow the switch.
    void notificationSettingsChanged();
    // The coordinator whose permission the settings page shows.
    MacNotificationCoordinator& notifications() const { return m_notifications; }

    // Where the companion tool's settings file is: the explicit path, else VL_SETTINGS when set and
    // not empty, else ".vantraloom/settings.json" in the home folder.
    QString resolvedCLISettingsPath() const;
    // The companion tool's profile from that file; none on any error.
    std::optional<ConnectionSettings> cliConnection() const;

    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

signals:
    void agentsChanged();
    void generatedAtChanged();
    void stateChanged();
    void phoneHubStatusChanged();
    void phoneHubOnlineChanged();
    void topologyChanged();
    void profilesChanged();
    void activeProfileIDChanged();
    void settingsErrorChanged();
    void loadingConnectionsChanged();
    void notificationErrorChanged();
    void sessionCreatorChanged();
    void sessionCreationErrorChanged();
    // A local refresh has ended and its result is applied.
    void localAgentsRefreshed();
    // applySessionWindowMode() moved the shown sessions out of their windows into `window`, which
    // is now shown in front.
    void sessionsMovedTo(QWidget* window);

private:
    struct LoadOutcome {
        std::optional<QList<ConnectionSettings>> profiles;
        QString error;
        bool cancelled = false;
    };

    void requireLoadedConnections() const;
    // Stops a running local-agent refresh; its result is dropped.
    void cancelLocalRefresh();
    // Closes the standalone windows and navigator sessions of a removed profile.
    void closeSessionsOfProfile(const QUuid& id);
    void startProfileLoad();
    void installNotificationHandlers();
    void openStandalone(const AgentRecord& agent, const std::optional<ConnectionSettings>& profile,
                        const std::optional<MacNotificationRoute>& route);
    void present(TerminalWindowController* window, const QString& key);
    // The navigator, made now when it does not exist yet.
    SessionNavigatorWindow& navigator();
    bool navigatorMode() const;
    // Hands a made session to the navigator or to a window of its own, as the mode now says.
    void deliver(std::unique_ptr<TerminalSessionController> session, const QString& key,
                 const std::optional<QUuid>& profileID, const AgentRecord& agent, bool expected);
    void showOpenFailure(const QString& message);
    // Records when a standalone window was last activated: the windows' front-to-back order.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A warning alert through the injected presenter, else a modal message box (plain text).
    void presentAlert(const QString& text, const QString& informativeText);
    // Opens the taps that waited, once the profiles and the first local agents are known.
    void openHeldRoutes();
    bool routesCanOpen() const;
    void publishTransitions(const QList<AgentRecord>& agents,
                            const std::optional<ConnectionSettings>& profile);
    void mergeMonitoredHostList(const ConnectionSettings& profile, const QList<HostInfo>& hosts,
                                const QString& selectedHostID);
    // Merges a relay's Host list into the profiles and saves the result; the merged state when it
    // changed something and was saved.
    std::optional<ConnectionProfileState> saveMergedHostList(const ConnectionSettings& profile,
                                                             const QList<HostInfo>& hosts,
                                                             const QString& selectedHostID);
    void finishProfileLoad(const LoadOutcome& outcome);
    // Starts the relay client of `profile` (the tick's "connect").
    void connectProfile(const ConnectionSettings& profile);
    void readContextDocument();
    void mergeActiveHostList(const ControlMessage& message);
    void dropRemote();
    void sendSessionListRequest();
    QMap<QString, QString> environment() const;

    // Notification monitors, local agents and the phone/watch hub.
    void refreshNotificationMonitoring();
    void refreshLocalAgents(const LocalAgentLoader& loader);
    void finishLocalRefresh(const std::optional<QList<AgentRecord>>& loaded, const QString& error);
    // The fresh records of the context document that are not Herdr panes and are present.
    QList<AgentRecord> freshContextRecords() const;
    void probePhoneHub();
    bool notificationsEnabled() const;

    void setAgents(QList<AgentRecord> agents);
    void setGeneratedAt(std::optional<QDateTime> generatedAt);
    void setState(LoadState state);
    void setPhoneHubStatus(const QString& status);
    void setPhoneHubOnline(bool online);
    void setTopology(std::optional<RelayTopology> topology);
    void setProfiles(QList<ConnectionSettings> profiles);
    void setActiveProfileID(std::optional<QUuid> id);
    void setSettingsError(std::optional<QString> error);
    void setLoadingConnections(bool loading);
    void setNotificationError(std::optional<QString> error);

    QList<AgentRecord> m_agents;
    std::optional<QDateTime> m_generatedAt;
    LoadState m_state = LoadState::loading();
    QString m_phoneHubStatus = QStringLiteral("Checking Phone / Watch Hub");
    bool m_phoneHubOnline = false;
    std::optional<RelayTopology> m_topology;
    QList<ConnectionSettings> m_profiles;
    std::optional<QUuid> m_activeProfileID;
    std::optional<QString> m_settingsError;
    bool m_loadingConnections = false;
    // Set while the profile load runs; a stop request makes its result be dropped.
    std::optional<std::stop_source> m_connectionLoad;
    // The load failed: nothing is saved over the stored list for the life of the model.
    bool m_profileLoadFailed = false;

    const MacConnectionStore m_connectionStore;
    const std::optional<QString> m_cliSettingsPath;
    std::unique_ptr<VantraloomClient> m_remote;
    QDateTime m_retryAt = distantPast();
    bool m_remoteReady = false;
    const bool m_servicesEnabled;
    QTimer* m_timer = nullptr;
    MacPeerService m_peer;
    QMap<QUuid, std::shared_ptr<MacHostMonitor>> m_monitors;
    QDateTime m_lastPhoneProbeAt = distantPast();
    const QString m_contextPath;
    const LocalAgentLoader m_loadLocalAgents;
    const ConnectionLoader m_loadConnections;
    QList<AgentRecord> m_liveLocalAgents;
    // Set while a local refresh runs; a stop request makes its result be dropped.
    std::optional<std::stop_source> m_localRefresh;

    const Clock m_clock;
    const ClientFactory m_makeClient;
    UserDefaults* const m_defaults;
    const std::optional<QMap<QString, QString>> m_environment;
    const std::function<ProbeResult()> m_probeHub;
    AlertPresenter m_presentAlert;
    SessionOpener m_sessionOpener;
    std::unique_ptr<RemoteDesktopWindows> m_desktops;
    MacNotificationCoordinator& m_notifications;
    std::optional<QString> m_notificationError;
    MacNotificationTransitions m_transitions;
    // Taps that arrived before they could be resolved, oldest first.
    QList<MacNotificationRoute> m_heldRoutes;
    // The first local refresh has ended (or there is none).
    bool m_firstLocalRefreshEnded = false;
    QMap<QString, TerminalWindowController*> m_terminals;
    // Activation stamps of the standalone windows; a larger stamp is further to the front.
    QHash<const QObject*, quint64> m_activatedAt;
    quint64 m_activations = 0;
    std::unique_ptr<SessionNavigatorWindow> m_navigator;
    std::unique_ptr<MacSessionCreation, void (*)(MacSessionCreation*)> m_sessionCreator{nullptr, nullptr};
    std::optional<QString> m_sessionCreationError;
    QSet<QString> m_openingSessions;
};

} // namespace vl
