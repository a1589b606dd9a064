#include "app/ControlCenterModel.h"

#include "Shared/profile/PairingCode.h"
#include "Shared/records/ControlMessageType.h"
#include "app/AgentContextSnapshot.h"
#include "chat/MacNotificationCoordinator.h"
#include "chat/SessionUIPreference.h"
#include "cli/CLIDiscovery.h"
#include "cli/CLIInstallation.h"
#include "cli/CLIInstallationError.h"
#include "cli/CLIPairing.h"
#include "connections/ConnectionFailure.h"
#include "connections/MacConnectionCatalog.h"
#include "desktop/RemoteDesktopWindows.h"
#include "infrastructure/AppDiagnostics.h"
#include "lan/MacLANAutomation.h"
#include "navigator/MacSessionCreation.h"
#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionWindowMode.h"
#include "platform/Error.h"
#include "platform/Futures.h"
#include "platform/HostInformation.h"
#include "platform/LoginShell.h"
#include "platform/Paths.h"
#include "platform/PlatformFailure.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "platform/WindowActivation.h"
#include "terminal/HerdrTerminalIdentity.h"
#include "terminal/TerminalLaunch.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWindowController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace vl {

namespace {

const QString activeConnectionKey = QStringLiteral("activeMacConnection");
const QString checkingHubText = QStringLiteral("Checking Phone / Watch Hub");
const QString connectingText = QStringLiteral("正在连接");
const QString retrySuffix = QStringLiteral(" 将自动重试。");
const QString contextUnavailableText = QStringLiteral("Host context is unavailable");

// The agents of this computer's Herdr panes, as the application lists them.
QList<AgentRecord> herdrAgents() {
    const HerdrTerminalIdentity::Snapshot snapshot = HerdrTerminalIdentity::snapshot();
    return HerdrTerminalIdentity::agents(snapshot.data, QDateTime::currentDateTimeUtc());
}

// Sets `field` and emits `signal` when the value changed.
template <typename T, typename Signal>
void publish(ControlCenterModel* model, T& field, T value, Signal signal) {
    if (field == value)
        return;
    field = std::move(value);
    emit(model->*signal)();
}

} // namespace

ControlCenterModel::ControlCenterModel(Options options, QObject* parent)
    : QObject(parent), m_connectionStore(std::move(options.connectionStore)),
      m_cliSettingsPath(std::move(options.cliSettingsPath)), m_servicesEnabled(options.startServices),
      m_peer(options.startServices
                 ? std::optional<QString>(
                       QDir(Paths::vantraloomDirectory()).filePath(QStringLiteral("mac-peer.json")))
                 : std::nullopt),
      m_contextPath(std::move(options.contextPath)),
      m_loadLocalAgents(options.loadLocalAgents ? std::move(options.loadLocalAgents)
                        : options.startServices ? LocalAgentLoader(herdrAgents)
                                                : LocalAgentLoader()),
      m_loadConnections(std::move(options.loadConnections)), m_clock(std::move(options.clock)),
      m_makeClient(std::move(options.makeClient)), m_defaults(options.defaults),
      m_environment(std::move(options.environment)), m_probeHub(std::move(options.probeHub)),
      m_presentAlert(std::move(options.presentAlert)),
      m_notifications(options.notifications ? *options.notifications : MacNotificationCoordinator::shared()) {
    m_firstLocalRefreshEnded = !m_loadLocalAgents;
    m_desktops = std::make_unique<RemoteDesktopWindows>();
    // Quitting the application is this model's will-terminate: with `this` as context the
    // connection ends with the model.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QObject::connect(application, &QCoreApplication::aboutToQuit, this,
                         &ControlCenterModel::disconnectTerminals);
        QObject::connect(application, &QCoreApplication::aboutToQuit, this,
                         &ControlCenterModel::closeDesktopSessions);
    }

    if (options.profiles) {
        m_profiles = *options.profiles;
    } else {
        startProfileLoad();
    }

    installNotificationHandlers();
    refresh();

    if (m_servicesEnabled) {
        // This computer's name is read off the main thread from the start, so it is in by the
        // time the user first names this computer (a local pairing) even before any Host client.
        HostInformation::cachedLocalizedName();
        MacLANAutomation::shared().model = this;
        m_peer.lanHandler = [](const MessagePackValue::Map& args, const MacPeerPermission& permission,
                               std::shared_ptr<MacPeerCancellation> cancellation,
                               std::function<void(MessagePackValue::Map)> done) {
            MacLANAutomation::shared().peer(args, permission, std::move(cancellation), std::move(done));
        };
        m_timer = new QTimer(this);
        m_timer->setInterval(options.refreshInterval);
        QObject::connect(m_timer, &QTimer::timeout, this, &ControlCenterModel::refresh);
        m_timer->start();
        m_notifications.refreshPermission(notificationsEnabled());
    }
}

// ---- notification taps --------------------------------------------------------------------------

void ControlCenterModel::installNotificationHandlers() {
    QPointer<ControlCenterModel> self(this);
    m_notifications.routeHandler = [self](const MacNotificationRoute& route) {
        if (self)
            self->openNotification(route);
    };
    m_notifications.errorHandler = [self](const QString& text) {
        if (self)
            self->showNotificationError(text);
    };
    // Taps that launched the application wait for the profiles and the local agents they may
    // name; opened now, every one of them would be refused.
    m_heldRoutes += m_notifications.pending;
    m_notifications.pending.clear();
    if (m_notifications.pendingError) {
        const QString text = *m_notifications.pendingError;
        m_notifications.pendingError.reset();
        showNotificationError(text);
    }
    openHeldRoutes();
}

bool ControlCenterModel::routesCanOpen() const {
    return !m_loadingConnections && m_firstLocalRefreshEnded;
}

void ControlCenterModel::openHeldRoutes() {
    while (routesCanOpen() && !m_heldRoutes.isEmpty())
        openNotification(m_heldRoutes.takeFirst());
}

void ControlCenterModel::openNotification(const MacNotificationRoute& route) {
    if (!routesCanOpen()) {
        m_heldRoutes.append(route);
        return;
    }
    std::optional<ConnectionSettings> profile;
    AgentRecord agent;
    try {
        profile = route.resolve(m_profiles);
        if (profile) {
            agent.sessionId = route.sessionID;
            agent.source = route.source;
            agent.name = route.name;
            agent.status = QStringLiteral("ready");
            agent.present = true;
            agent.createdAt = route.createdAt;
        } else {
            QList<AgentRecord> local;
            if (m_loadLocalAgents) {
                local = m_liveLocalAgents;
            } else {
                QFile file(m_contextPath);
                if (!file.open(QIODevice::ReadOnly))
                    throw Error(QStringLiteral("无法读取此通知的本机会话，请检查 Host 是否在线。"));
                try {
                    local = AgentContextSnapshot::fromJson(file.readAll()).records;
                } catch (const Error&) {
                    throw Error(QStringLiteral("无法读取此通知的本机会话，请检查 Host 是否在线。"));
                }
            }
            const auto found =
                std::find_if(local.cbegin(), local.cend(), [&route](const AgentRecord& record) {
                    return record.sessionId == route.sessionID && record.source == route.source &&
                           record.present &&
                           (route.source == QLatin1String("herdr") ||
                            (route.createdAt && record.createdAt && *route.createdAt == *record.createdAt));
                });
            if (found == local.cend())
                throw MacNotificationRoute::Failure(
                    QStringLiteral("此通知的会话已结束或已更换，请从会话列表打开。"));
            agent = *found;
        }
    } catch (const Error& failure) {
        showNotificationError(failure.description());
        return;
    }
    selectProfile(profile ? std::optional<QUuid>(profile->profileID) : std::nullopt);
    open(agent, profile, route);
}

void ControlCenterModel::showNotificationError(const QString& message) {
    setNotificationError(message);
    if (!m_servicesEnabled)
        return;
    QPointer<ControlCenterModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, message] {
            if (!self)
                return;
            self->presentAlert(QStringLiteral("无法打开通知中的会话"), message);
        },
        Qt::QueuedConnection);
}

void ControlCenterModel::openDesktop() {
    std::optional<ConnectionSettings> profile = activeProfile();
    if (!profile) {
        try {
            ConnectionSettings local =
                MacConnectionStore::loadCLIProfile(resolvedCLISettingsPath(), environment());
            local.hostID = TerminalLaunch::localHostId(environment());
            profile = std::move(local);
        } catch (const std::exception&) {
            // Its own alert: this is no notification's failure, so the notification error stays.
            presentAlert(desktopProfileErrorText, QString());
            return;
        }
    }
    m_desktops->openDesktop(*profile);
}

void ControlCenterModel::closeDesktopSessions() {
    m_desktops->closeSessions();
}

void ControlCenterModel::open(const AgentRecord& agent, const std::optional<ConnectionSettings>& profile,
                              const std::optional<MacNotificationRoute>& route) {
    if (m_sessionOpener) {
        m_sessionOpener(agent, profile, route);
        return;
    }
    openStandalone(agent, profile, route);
}

namespace {

// What a session is made from: a local launch, or the error that prevented one.
struct LaunchOutcome {
    std::optional<TerminalLaunch> launch;
    QString error;
};

// The launch of a local agent; blocks on Herdr or on the discovery's login shells.
LaunchOutcome localLaunch(const AgentRecord& agent) {
    try {
        if (agent.source == QLatin1String("herdr")) {
            const QString pane = HerdrTerminalIdentity::paneId(agent.sessionId, agent.paneId);
            const HerdrTerminalIdentity::Snapshot snapshot = HerdrTerminalIdentity::snapshot();
            return {HerdrTerminalIdentity::launch(pane, snapshot.data, snapshot.executable), QString()};
        }
        const CLIInstallation installation(Paths::homeDirectory());
        CLIDiscovery discovery(installation.environment());
        discovery.shellTimeout = 3.0;
        const CLIDiscovery::Result found = discovery.inspect();
        if (!found.cli)
            throw CLIInstallationError(found.summary());
        const QString hostId = TerminalLaunch::localHostId();
        return {
            TerminalLaunch::companionAttach(agent.sessionId, hostId, found.cli->path, found.cli->searchPath),
            QString()};
    } catch (...) {
        return {std::nullopt, Error::describe(std::current_exception())};
    }
}

} // namespace

void ControlCenterModel::openStandalone(const AgentRecord& agent,
                                        const std::optional<ConnectionSettings>& profile,
                                        const std::optional<MacNotificationRoute>& route) {
    const std::optional<QUuid> profileID = profile ? std::optional<QUuid>(profile->profileID) : std::nullopt;
    const QString key = MacConnectionCatalog::terminalKey(profileID, agent.sessionId);
    const bool expected = navigatorMode();
    if (expected) {
        SessionNavigatorWindow& sessions = navigator();
        if (sessions.reveal(key, profile, route))
            return;
        sessions.expect(key, profileID, agent);
    } else {
        if (TerminalWindowController* window = m_terminals.value(key);
            window && !window->usesConnection(profile)) {
            m_terminals.remove(key);
            window->close();
        }
        if (TerminalWindowController* window = m_terminals.value(key)) {
            window->session()->openFromNotification(route);
            WindowActivation::bringForward(*window);
            window->session()->activate(true);
            return;
        }
    }
    if (m_openingSessions.contains(key))
        return;
    m_openingSessions.insert(key);

    // The chat connection: the profile itself, or for this computer the companion tool's profile
    // on this computer's Host.
    std::optional<ConnectionSettings> chat = profile;
    if (!profile) {
        chat = cliConnection();
        if (chat) {
            try {
                chat->hostID = TerminalLaunch::localHostId();
            } catch (...) {
                chat->hostID.clear();
            }
            if (chat->hostID.isEmpty())
                chat.reset();
        }
    }
    const SessionUIPreference preference = SessionUIPreference::load(defaults());
    const auto finish = [this, key, profileID, expected, agent, profile, route, chat,
                         preference](const LaunchOutcome& outcome) {
        m_openingSessions.remove(key);
        if (!profile && !outcome.launch) {
            // The mode is read again: the user may have switched it while the session was made.
            if (m_navigator && navigatorMode())
                m_navigator->fail(key, outcome.error);
            else
                showOpenFailure(outcome.error);
            return;
        }
        deliver(std::make_unique<TerminalSessionController>(agent, outcome.launch, profile, route, chat,
                                                            preference),
                key, profileID, agent, expected);
    };
    if (profile) {
        // A remote session needs no launch; it is still made from the event loop, as a local one is.
        QMetaObject::invokeMethod(
            this, [finish] { finish({}); }, Qt::QueuedConnection);
        return;
    }
    Futures::whenFinished(QtConcurrent::run([agent] { return localLaunch(agent); }), this,
                          [finish](const QFuture<LaunchOutcome>& done) { finish(done.result()); });
}

void ControlCenterModel::prepareNewSession() {
    if (m_sessionCreator && m_sessionCreator->phase() == MacSessionCreation::Phase::creating)
        return;
    if (m_sessionCreator)
        m_sessionCreator->cancel();
    m_sessionCreator.reset();
    emit sessionCreatorChanged();
    if (m_sessionCreationError) {
        m_sessionCreationError.reset();
        emit sessionCreationErrorChanged();
    }

    std::optional<ConnectionSettings> profile = activeProfile();
    if (!profile) {
        try {
            profile = MacConnectionStore::loadCLIProfile(resolvedCLISettingsPath(), environment());
            profile->hostID = TerminalLaunch::localHostId();
        } catch (...) {
            profile.reset();
        }
        if (!profile || profile->hostID.isEmpty()) {
            m_sessionCreationError = QStringLiteral(
                "无法读取本机 Host 的连接信息。请在设置中配置 CLI 与 Host，或选择已连接的 Host 标签后新建。");
            emit sessionCreationErrorChanged();
            return;
        }
    }
    const QString sourceName = activeProfile() ? activeProfile()->displayName() : QStringLiteral("本机");
    // The workflow is a QObject that may still deliver queued reports: it is deleted later.
    m_sessionCreator = {new MacSessionCreation(*profile, sourceName),
                        [](MacSessionCreation* creator) { creator->deleteLater(); }};
    QPointer<ControlCenterModel> self(this);
    QPointer<MacSessionCreation> workflow(m_sessionCreator.get());
    const ConnectionSettings workflowProfile = *profile;
    m_sessionCreator->onCreated = [self, workflow, workflowProfile](const AgentRecord& record) {
        if (!self || !workflow)
            return;
        std::unique_ptr<TerminalSessionController> session = workflow->takeCreatedSession();
        if (!session)
            return;
        if (const std::optional<ConnectionSettings> active = self->activeProfile();
            active && active->profileID == workflowProfile.profileID) {
            QList<AgentRecord> agents;
            for (const AgentRecord& agent : self->m_agents) {
                if (agent.sessionId != record.sessionId)
                    agents.append(agent);
            }
            agents.append(record);
            self->setAgents(AgentRecord::prioritized(agents));
        }
        const QString key = MacConnectionCatalog::terminalKey(workflowProfile.profileID, record.sessionId);
        self->deliver(std::move(session), key, workflowProfile.profileID, record, false);
        self->refresh();
    };
    emit sessionCreatorChanged();
}

void ControlCenterModel::deliver(std::unique_ptr<TerminalSessionController> session, const QString& key,
                                 const std::optional<QUuid>& profileID, const AgentRecord& agent,
                                 bool expected) {
    if (!navigatorMode()) {
        present(new TerminalWindowController(std::move(session)), key);
        return;
    }
    SessionNavigatorWindow& sessions = navigator();
    if (!expected)
        sessions.expect(key, profileID, agent);
    // The navigator keeps it only while it is still the row the user wants.
    sessions.insert(std::move(session));
}

bool ControlCenterModel::navigatorMode() const {
    return SessionWindowMode::load(defaults()).value() == SessionWindowMode::navigator;
}

SessionNavigatorWindow& ControlCenterModel::navigator() {
    if (!m_navigator)
        m_navigator = std::make_unique<SessionNavigatorWindow>(*this, defaults());
    return *m_navigator;
}

void ControlCenterModel::showSessionNavigator() {
    SessionNavigatorWindow& window = navigator();
    WindowActivation::bringForward(window);
}

void ControlCenterModel::applySessionWindowMode() {
    if (!navigatorMode()) {
        if (!m_navigator)
            return;
        std::unique_ptr<TerminalSessionController> session = m_navigator->releaseVisible();
        if (!session)
            return;
        const std::optional<ConnectionSettings>& connection = session->connection();
        const QString key = MacConnectionCatalog::terminalKey(
            connection ? std::optional<QUuid>(connection->profileID) : std::nullopt,
            session->agent().sessionId);
        auto* window = new TerminalWindowController(std::move(session));
        present(window, key);
        emit sessionsMovedTo(window);
        return;
    }
    if (m_terminals.isEmpty())
        return;
    // Back-most first; a window never activated counts as the back-most of all.
    QList<TerminalWindowController*> windows = m_terminals.values();
    std::stable_sort(windows.begin(), windows.end(),
                     [this](TerminalWindowController* left, TerminalWindowController* right) {
                         return m_activatedAt.value(left) < m_activatedAt.value(right);
                     });
    SessionNavigatorWindow& sessions = navigator();
    std::vector<std::unique_ptr<TerminalSessionController>> moving;
    for (TerminalWindowController* window : windows) {
        window->releasing = true;
        std::unique_ptr<TerminalSessionController> session = window->takeSession();
        // Its close keeps the session running; onClose forgets the window.
        window->close();
        if (session)
            moving.push_back(std::move(session));
    }
    sessions.adopt(std::move(moving));
    WindowActivation::bringForward(sessions);
    emit sessionsMovedTo(&sessions);
}

bool ControlCenterModel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate)
        m_activatedAt.insert(watched, ++m_activations);
    else if (event->type() == QEvent::Destroy)
        m_activatedAt.remove(watched);
    return QObject::eventFilter(watched, event);
}

void ControlCenterModel::present(TerminalWindowController* window, const QString& key) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->installEventFilter(this);
    QPointer<ControlCenterModel> self(this);
    QPointer<TerminalWindowController> held(window);
    window->onClose = [self, held, key] {
        if (!self)
            return;
        const auto found = self->m_terminals.constFind(key);
        if (found != self->m_terminals.constEnd() && (held.isNull() || *found == held.data()))
            self->m_terminals.remove(key);
    };
    m_terminals.insert(key, window);
    WindowActivation::bringForward(*window);
    window->session()->activate(true);
}

void ControlCenterModel::showOpenFailure(const QString& message) {
    presentAlert(QStringLiteral("Unable to open terminal"), message);
}

void ControlCenterModel::presentAlert(const QString& text, const QString& informativeText) {
    if (m_presentAlert) {
        m_presentAlert(text, informativeText);
        return;
    }
    QMessageBox box(QMessageBox::Warning, text, text);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(informativeText);
    box.exec();
}

// ---- notification monitoring --------------------------------------------------------------------

void ControlCenterModel::refreshNotificationMonitoring() {
    if (!m_servicesEnabled)
        return;
    const bool enabled = notificationsEnabled();
    for (auto it = m_monitors.begin(); it != m_monitors.end();) {
        if (!enabled || !m_profiles.contains((*it)->profile())) {
            (*it)->disconnect();
            m_transitions.previous.remove(UUIDText::string(it.key()));
            it = m_monitors.erase(it);
        } else {
            ++it;
        }
    }
    if (!notificationsEnabled()) {
        m_transitions.previous.remove(MacConnectionCatalog::localOwner);
        return;
    }
    if (!m_loadLocalAgents) {
        QFile file(m_contextPath);
        if (file.open(QIODevice::ReadOnly)) {
            try {
                publishTransitions(
                    AgentRecord::prioritized(AgentContextSnapshot::fromJson(file.readAll()).records),
                    std::nullopt);
            } catch (const Error&) {
            }
        }
    }
    QPointer<ControlCenterModel> self(this);
    for (const ConnectionSettings& profile : std::as_const(m_profiles)) {
        if (m_monitors.contains(profile.profileID))
            continue;
        auto monitor = std::make_shared<MacHostMonitor>(profile, m_clock);
        monitor->onSnapshot = [self, profile](const QList<AgentRecord>& agents) {
            if (self && self->m_profiles.contains(profile))
                self->publishTransitions(agents, profile);
        };
        monitor->onHosts = [self, profile](const QList<HostInfo>& hosts, const QString& selected) {
            if (self && self->m_profiles.contains(profile))
                self->mergeMonitoredHostList(profile, hosts, selected);
        };
        m_monitors.insert(profile.profileID, monitor);
    }
    // A monitor may be dropped while another is polled (its callbacks run later, never inside a
    // poll), but iterate over a copy all the same.
    const QList<std::shared_ptr<MacHostMonitor>> monitors = m_monitors.values();
    for (const std::shared_ptr<MacHostMonitor>& monitor : monitors)
        monitor->poll(m_clock());
}

void ControlCenterModel::publishTransitions(const QList<AgentRecord>& agents,
                                            const std::optional<ConnectionSettings>& profile) {
    const QString scope = profile ? UUIDText::string(profile->profileID) : MacConnectionCatalog::localOwner;
    for (const AgentRecord& agent : m_transitions.changes(agents, scope))
        m_notifications.deliver(MacNotificationCoordinator::request(agent, profile));
}

void ControlCenterModel::mergeMonitoredHostList(const ConnectionSettings& profile,
                                                const QList<HostInfo>& hosts, const QString& selectedHostID) {
    if (const std::optional<ConnectionProfileState> merged =
            saveMergedHostList(profile, hosts, selectedHostID))
        setProfiles(merged->profiles);
}

std::optional<ConnectionProfileState>
ControlCenterModel::saveMergedHostList(const ConnectionSettings& profile, const QList<HostInfo>& hosts,
                                       const QString& selectedHostID) {
    // Nothing is saved over a stored list that could not be read, or is still being read.
    if (m_profileLoadFailed || m_loadingConnections)
        return std::nullopt;
    const ConnectionProfileState merged = MacConnectionCatalog::merging(
        ConnectionProfileState{m_profiles, m_activeProfileID}, profile, hosts, selectedHostID);
    if (merged.profiles == m_profiles)
        return std::nullopt;
    try {
        m_connectionStore.save(merged.profiles);
    } catch (...) {
        setSettingsError(Error::describe(std::current_exception()));
        return std::nullopt;
    }
    return merged;
}

ControlCenterModel::~ControlCenterModel() {
    // The navigator's sessions and subscriptions go before the state they read.
    m_navigator.reset();
    if (m_connectionLoad)
        m_connectionLoad->request_stop();
    cancelLocalRefresh();
}

// ---- profile load --------------------------------------------------------------------------

void ControlCenterModel::startProfileLoad() {
    setLoadingConnections(true);
    const std::optional<ConnectionSettings> companion = cliConnection();
    std::stop_source stop;
    m_connectionLoad = stop;
    const QFuture<LoadOutcome> future = QtConcurrent::run(
        [stop, companion, store = m_connectionStore, loader = m_loadConnections]() -> LoadOutcome {
            LoadOutcome outcome;
            try {
                QList<ConnectionSettings> profiles;
                if (loader) {
                    profiles = loader();
                } else {
                    const MacConnectionStore::LoadResult result = store.load();
                    if (!result.ok()) {
                        outcome.error = result.error()->description();
                        return outcome;
                    }
                    profiles = result.profiles();
                }
                if (stop.stop_requested()) {
                    outcome.cancelled = true;
                    return outcome;
                }
                if (profiles.isEmpty() && companion) {
                    profiles = {*companion};
                    store.save(profiles);
                }
                outcome.profiles = std::move(profiles);
            } catch (...) {
                outcome.error = Error::describe(std::current_exception());
            }
            return outcome;
        });
    Futures::whenFinished(future, this, [this, stop](const QFuture<LoadOutcome>& finished) {
        if (stop.stop_requested())
            return;
        finishProfileLoad(finished.result());
    });
}

void ControlCenterModel::finishProfileLoad(const LoadOutcome& outcome) {
    m_connectionLoad.reset();
    if (outcome.cancelled)
        return;
    setLoadingConnections(false);
    if (!outcome.profiles) {
        m_profileLoadFailed = true;
        setSettingsError(outcome.error);
    } else {
        setProfiles(*outcome.profiles);
        const std::optional<QUuid> saved = UUIDText::parse(defaults().stringValue(activeConnectionKey));
        if (saved && std::any_of(m_profiles.cbegin(), m_profiles.cend(),
                                 [&saved](const ConnectionSettings& p) { return p.profileID == *saved; }))
            setActiveProfileID(saved);
    }
    refresh();
    openHeldRoutes();
}

// ---- the tick ------------------------------------------------------------------------------

void ControlCenterModel::refresh() {
    if (m_servicesEnabled)
        m_peer.refresh(m_profiles);
    refreshNotificationMonitoring();
    if (m_loadLocalAgents)
        refreshLocalAgents(m_loadLocalAgents);

    if (const std::optional<ConnectionSettings> profile = activeProfile()) {
        if (!m_remote) {
            if (m_clock() >= m_retryAt)
                connectProfile(*profile);
        } else if (m_remoteReady) {
            sendSessionListRequest();
        }
        return;
    }
    if (!m_loadLocalAgents)
        readContextDocument();
    if (m_servicesEnabled) {
        const QDateTime now = m_clock();
        if (m_lastPhoneProbeAt.msecsTo(now) >= 15000) {
            m_lastPhoneProbeAt = now;
            probePhoneHub();
        }
    }
}

void ControlCenterModel::readContextDocument() {
    QFile file(m_contextPath);
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw Error(contextUnavailableText);
        const AgentContextSnapshot snapshot = AgentContextSnapshot::fromJson(file.readAll());
        setAgents(AgentRecord::prioritized(snapshot.records));
        setGeneratedAt(QDateTime::fromMSecsSinceEpoch(qint64(snapshot.generatedAt), Qt::UTC));
        setState(LoadState::ready());
    } catch (const Error&) {
        setAgents({});
        setGeneratedAt(std::nullopt);
        setState(LoadState::error(contextUnavailableText));
    }
}

void ControlCenterModel::connectProfile(const ConnectionSettings& profile) {
    setTopology(std::nullopt);
    setState(LoadState::loading());
    m_remoteReady = false;
    setPhoneHubStatus(connectingText);
    if (!m_servicesEnabled || m_remote)
        return;
    m_remote =
        m_makeClient ? m_makeClient(profile, this) : std::make_unique<VantraloomClient>(profile, this, false);
    m_remote->connect();
}

void ControlCenterModel::sendSessionListRequest() {
    // An unsent request is not retried: the next tick asks again.
    m_remote->sendControl(ControlMessage::sessionListRequest());
}

void ControlCenterModel::dropRemote() {
    if (m_remote) {
        m_remote->disconnect();
        m_remote.reset();
    }
    m_remoteReady = false;
}

// ---- the relay client's reports --------------------------------------------------------------

void ControlCenterModel::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (client != m_remote.get())
        return;
    if (changedState.kind() != ConnectionState::Kind::disconnected && !changedState.isFailed())
        return;
    setTopology(std::nullopt);
    const QString failure = client->transportError()
                                ? ConnectionFailure::description(*client->transportError())
                                : ConnectionFailure::description(changedState.failureText());
    setState(LoadState::error(failure + retrySuffix));
    setAgents({});
    setGeneratedAt(std::nullopt);
    setPhoneHubOnline(false);
    setPhoneHubStatus(failure);
    dropRemote();
    m_retryAt = m_clock().addMSecs(retryAfterFailureMs);
}

void ControlCenterModel::clientIsReady(VantraloomClient* client) {
    if (client != m_remote.get())
        return;
    m_remoteReady = true;
    sendSessionListRequest();
}

void ControlCenterModel::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (client != m_remote.get())
        return;
    const QString type = receivedControl.type();
    if (type == ControlMessageType::relayTopology) {
        setTopology(RelayTopology::decode(receivedControl));
    } else if (type == ControlMessageType::hostListResult) {
        mergeActiveHostList(receivedControl);
    } else if (type == ControlMessageType::sessionListResult) {
        setAgents(
            AgentRecord::remoteRecords(receivedControl.sessions(), double(m_clock().toMSecsSinceEpoch())));
        setGeneratedAt(m_clock());
        setState(LoadState::ready());
        setPhoneHubOnline(true);
        const std::optional<ConnectionSettings> profile = activeProfile();
        setPhoneHubStatus(QStringLiteral("已连接 · ") +
                          (profile ? profile->displayName() : QStringLiteral("本机")));
    } else if (type == ControlMessageType::error) {
        setTopology(std::nullopt);
        const QString text = ConnectionFailure::description(
            receivedControl.string(QStringLiteral("message")).value_or(QString()));
        setState(LoadState::error(text));
        setAgents({});
        setGeneratedAt(std::nullopt);
        setPhoneHubOnline(false);
        setPhoneHubStatus(text);
        dropRemote();
        m_retryAt = m_clock().addMSecs(retryAfterServerErrorMs);
    }
}

void ControlCenterModel::client(VantraloomClient*, const QByteArray&, int) {}

void ControlCenterModel::mergeActiveHostList(const ControlMessage& message) {
    const std::optional<ConnectionSettings> active = activeProfile();
    // The reporting client is the current one, so this list is of the active profile's relay.
    if (!active)
        return;
    const QString selected = message.string(QStringLiteral("selectedHostId")).value_or(active->hostID);
    const std::optional<ConnectionProfileState> merged =
        saveMergedHostList(*active, message.hosts(), selected);
    if (!merged)
        return;
    setProfiles(merged->profiles);
    setActiveProfileID(merged->activeID);
    if (merged->activeID)
        defaults().setValue(activeConnectionKey, UUIDText::string(*merged->activeID));
    else
        defaults().remove(activeConnectionKey);
}

// ---- menu title and shutdown ---------------------------------------------------------------------

QString ControlCenterModel::menuTitle() const {
    const auto count = std::count_if(m_agents.cbegin(), m_agents.cend(), [](const AgentRecord& agent) {
        return AgentRecord::needsAttention(agent.status);
    });
    return count == 0 ? QStringLiteral("VL") : QStringLiteral("VL %1").arg(count);
}

void ControlCenterModel::disconnectTerminals() {
    cancelLocalRefresh();
    if (m_connectionLoad) {
        m_connectionLoad->request_stop();
        m_connectionLoad.reset();
    }
    if (m_timer)
        m_timer->stop();
    m_peer.disconnect();
    for (const std::shared_ptr<MacHostMonitor>& monitor : std::as_const(m_monitors))
        monitor->disconnect();
    m_monitors.clear();
    if (m_remote)
        m_remote->disconnect();
    for (TerminalWindowController* window : std::as_const(m_terminals))
        window->session()->disconnect();
    if (m_navigator) {
        for (const std::unique_ptr<TerminalSessionController>& session : m_navigator->liveSessions())
            session->disconnect();
    }
}

// ---- profiles ------------------------------------------------------------------------------------

std::optional<ConnectionSettings> ControlCenterModel::activeProfile() const {
    if (!m_activeProfileID)
        return std::nullopt;
    for (const ConnectionSettings& profile : m_profiles) {
        if (profile.profileID == *m_activeProfileID)
            return profile;
    }
    return std::nullopt;
}

namespace {

PlatformFailure modelError(ControlCenterModel::ErrorCode code, const QString& text) {
    return PlatformFailure(PlatformError(ControlCenterModel::errorDomain, code,
                                         {{PlatformError::localizedDescriptionKey, text}}));
}

} // namespace

void ControlCenterModel::requireLoadedConnections() const {
    if (m_loadingConnections)
        throw modelError(
            profilesLoading,
            QStringLiteral("正在等待读取密钥环中的连接，请解锁电脑并处理密钥环提示。内网服务可独立运行。"));
}

void ControlCenterModel::selectProfile(const std::optional<QUuid>& id) {
    if (m_loadingConnections)
        return;
    if (id && std::none_of(m_profiles.cbegin(), m_profiles.cend(),
                           [&id](const ConnectionSettings& p) { return p.profileID == *id; }))
        return;
    cancelLocalRefresh();
    dropRemote();
    setTopology(std::nullopt);
    setActiveProfileID(id);
    if (m_servicesEnabled)
        defaults().setValue(activeConnectionKey,
                            id ? UUIDText::string(*id) : MacConnectionCatalog::localOwner);
    setAgents({});
    setGeneratedAt(std::nullopt);
    setState(LoadState::loading());
    setPhoneHubOnline(false);
    setPhoneHubStatus(id ? connectingText : checkingHubText);
    m_retryAt = distantPast();
    m_lastPhoneProbeAt = distantPast();
    refresh();
}

ConnectionSettings ControlCenterModel::saveProfile(const ConnectionSettings& profile, bool connect) {
    requireLoadedConnections();
    if (const std::optional<QString> invalid = profile.validationError())
        throw modelError(invalidProfile, *invalid);
    const ConnectionProfileState state =
        ConnectionProfileState{m_profiles, m_activeProfileID}.upserting(profile, true);
    try {
        m_connectionStore.save(state.profiles);
    } catch (const PlatformFailure& failure) {
        AppDiagnostics::shared().record(QStringLiteral("configuration.save_failed"),
                                        AppDiagnostics::error(failure.error()));
        throw;
    }
    setProfiles(state.profiles);
    setSettingsError(std::nullopt);
    AppDiagnostics::shared().record(QStringLiteral("configuration.saved"),
                                    AppDiagnostics::connection(profile));
    if (connect)
        selectProfile(state.activeID);
    return state.active().value_or(profile);
}

void ControlCenterModel::removeProfile(const QUuid& id) {
    requireLoadedConnections();
    QList<ConnectionSettings> remaining;
    for (const ConnectionSettings& profile : std::as_const(m_profiles)) {
        if (profile.profileID != id)
            remaining.append(profile);
    }
    m_connectionStore.save(remaining);
    setProfiles(remaining);
    closeSessionsOfProfile(id);
    if (m_activeProfileID == id)
        selectProfile(std::nullopt);
    if (m_servicesEnabled)
        m_peer.refresh(m_profiles);
    refreshNotificationMonitoring();
    setSettingsError(std::nullopt);
}

ConnectionSettings ControlCenterModel::importCLIConnection(const std::optional<QString>& path) {
    const QString file = path.value_or(resolvedCLISettingsPath());
    const ConnectionSettings loaded =
        MacConnectionStore::loadCLIProfile(file, path ? QMap<QString, QString>() : environment());
    saveProfile(loaded, true);
    return activeProfile().value_or(loaded);
}

void ControlCenterModel::exportCLIConnection() {
    if (const std::optional<ConnectionSettings> active = activeProfile())
        MacConnectionStore::saveCLIProfile(*active, resolvedCLISettingsPath());
}

QString ControlCenterModel::createLocalCLIPairing() {
    const QString code = CLIPairing::createCode();
    ConnectionSettings profile = PairingCode::parse(code);
    const QString name = HostInformation::localizedNameNow();
    profile.hostName = name.isEmpty() ? QStringLiteral("本机电脑") : name;
    saveProfile(profile, true);
    MacConnectionStore::saveCLIProfile(profile, resolvedCLISettingsPath());
    return code;
}

void ControlCenterModel::connectTopologyHost(const QString& hostID, const ConnectionSettings& base,
                                             const std::optional<RelayTopology>& topology) {
    ConnectionSettings profile = base;
    profile.profileID = QUuid::createUuid();
    profile.hostID = hostID;
    if (topology) {
        for (const RelayTopology::Node& node : topology->nodes) {
            if (node.role == RelayTopology::Node::Role::host && node.hostId == hostID) {
                profile.hostName = node.name;
                break;
            }
        }
    }
    saveProfile(profile, true);
}

QString ControlCenterModel::resolvedCLISettingsPath() const {
    if (m_cliSettingsPath)
        return *m_cliSettingsPath;
    return MacConnectionStore::cliSettingsPath(environment());
}

std::optional<ConnectionSettings> ControlCenterModel::cliConnection() const {
    try {
        return MacConnectionStore::loadCLIProfile(resolvedCLISettingsPath(), environment());
    } catch (...) {
        return std::nullopt;
    }
}

QMap<QString, QString> ControlCenterModel::environment() const {
    return m_environment ? *m_environment : TerminalLaunch::processEnvironment();
}

UserDefaults& ControlCenterModel::defaults() const {
    return m_defaults ? *m_defaults : UserDefaults::standard();
}

// ---- notification monitors, local agents, phone/watch hub ----------------------------------------

void ControlCenterModel::notificationSettingsChanged() {
    if (!m_servicesEnabled)
        return;
    const bool ask = notificationsEnabled();
    QPointer<ControlCenterModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, ask] {
            if (self)
                self->m_notifications.refreshPermission(ask);
        },
        Qt::QueuedConnection);
    refreshNotificationMonitoring();
}

bool ControlCenterModel::notificationsEnabled() const {
    return defaults().boolValue(QStringLiteral("agentNotificationsEnabled"), true);
}

void ControlCenterModel::refreshLocalAgents(const LocalAgentLoader& loader) {
    if (m_localRefresh)
        return;
    std::stop_source stop;
    m_localRefresh = stop;
    struct Outcome {
        std::optional<QList<AgentRecord>> records;
        QString error;
    };
    const QFuture<Outcome> future = QtConcurrent::run([stop, loader]() -> Outcome {
        if (stop.stop_requested())
            return {};
        try {
            return {loader(), QString()};
        } catch (...) {
            return {std::nullopt, Error::describe(std::current_exception())};
        }
    });
    Futures::whenFinished(future, this, [this, stop](const QFuture<Outcome>& finished) {
        if (stop.stop_requested())
            return;
        const Outcome outcome = finished.result();
        finishLocalRefresh(outcome.records, outcome.error);
    });
}

QList<AgentRecord> ControlCenterModel::freshContextRecords() const {
    QFile file(m_contextPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    try {
        const AgentContextSnapshot snapshot = AgentContextSnapshot::fromJson(file.readAll());
        const double age = double(m_clock().toMSecsSinceEpoch()) / 1000.0 - snapshot.generatedAt / 1000.0;
        if (age < -5.0 || age > 30.0)
            return {};
        QList<AgentRecord> records;
        for (const AgentRecord& record : snapshot.records) {
            if (record.source != QLatin1String("herdr") && record.present)
                records.append(record);
        }
        return records;
    } catch (const Error&) {
        return {};
    }
}

void ControlCenterModel::finishLocalRefresh(const std::optional<QList<AgentRecord>>& loaded,
                                            const QString& error) {
    m_localRefresh.reset();
    const QList<AgentRecord> context = freshContextRecords();
    m_liveLocalAgents = AgentRecord::prioritized(loaded ? *loaded + context : context);
    if (!m_activeProfileID) {
        setAgents(m_liveLocalAgents);
        if (loaded) {
            setGeneratedAt(m_clock());
            setState(LoadState::ready());
        } else {
            setGeneratedAt(std::nullopt);
            setState(LoadState::error(error));
        }
    }
    if (loaded && m_servicesEnabled && notificationsEnabled())
        publishTransitions(m_liveLocalAgents, std::nullopt);
    m_firstLocalRefreshEnded = true;
    emit localAgentsRefreshed();
    openHeldRoutes();
}

void ControlCenterModel::cancelLocalRefresh() {
    if (m_localRefresh) {
        m_localRefresh->request_stop();
        m_localRefresh.reset();
        // A selection made while the first refresh ran must not keep waiting taps forever.
        m_firstLocalRefreshEnded = true;
    }
}

void ControlCenterModel::closeSessionsOfProfile(const QUuid& id) {
    const QString prefix = UUIDText::string(id) + QLatin1Char(':');
    QList<TerminalWindowController*> closing;
    for (auto it = m_terminals.cbegin(); it != m_terminals.cend(); ++it) {
        if (it.key().startsWith(prefix))
            closing.append(it.value());
    }
    for (TerminalWindowController* window : closing) {
        m_terminals.remove(m_terminals.key(window));
        window->close();
    }
    if (m_navigator)
        m_navigator->closeSessions(id);
}

void ControlCenterModel::probePhoneHub() {
    const std::function<ProbeResult()> probe = m_probeHub ? m_probeHub : [] {
        return runAndCapture(LoginShell::path(), {QStringLiteral("-lc"), QStringLiteral("vl peer info")},
                             std::chrono::seconds(4));
    };
    Futures::whenFinished(QtConcurrent::run(probe), this, [this](const QFuture<ProbeResult>& finished) {
        if (m_activeProfileID)
            return;
        const ProbeResult result = finished.result();
        setPhoneHubOnline(result.exitCode == 0);
        setPhoneHubStatus(describePhoneHub(result.exitCode, result.output));
    });
}

ControlCenterModel::ProbeResult ControlCenterModel::runAndCapture(const QString& program,
                                                                  const QStringList& arguments,
                                                                  std::chrono::milliseconds timeout) {
    QProcess child;
    child.setProgram(program);
    child.setArguments(arguments);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    child.start(QIODevice::ReadOnly);
    if (!child.waitForStarted(-1))
        return {};
    // Waiting drains the pipe, so a chatty child never blocks on it.
    const qint64 pid = child.processId();
    if (!child.waitForFinished(int(timeout.count()))) {
        child.terminate();
        if (!child.waitForFinished(1000))
            ::kill(pid_t(-pid), SIGKILL);
        child.waitForFinished(-1);
    }
    const QByteArray bytes = child.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString output = decoder.decode(bytes);
    if (decoder.hasError())
        output.clear();
    const int exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return {exitCode, output};
}

QString ControlCenterModel::describePhoneHub(int exitCode, const QString& output) {
    if (exitCode == 0)
        return QStringLiteral("Phone / Watch Hub online");
    const QString lowered = output.toLower();
    if (lowered.contains(QLatin1String("no client attached")) ||
        lowered.contains(QLatin1String("no app device")))
        return QStringLiteral("Phone / Watch Hub offline");
    return QStringLiteral("Host bridge unavailable");
}

// ---- publishing ------------------------------------------------------------------------------------

void ControlCenterModel::setAgents(QList<AgentRecord> agents) {
    // Every tick stamps the time each agent was seen, which no view shows: a list that differs in
    // nothing else is kept without being published, so a quiet tick redraws nothing.
    const bool changed =
        m_agents.size() != agents.size() ||
        !std::equal(m_agents.cbegin(), m_agents.cend(), agents.cbegin(),
                    [](const AgentRecord& a, const AgentRecord& b) { return a.sameButSeen(b); });
    m_agents = std::move(agents);
    if (changed)
        emit agentsChanged();
}
void ControlCenterModel::setGeneratedAt(std::optional<QDateTime> generatedAt) {
    publish(this, m_generatedAt, std::move(generatedAt), &ControlCenterModel::generatedAtChanged);
}
void ControlCenterModel::setState(LoadState state) {
    publish(this, m_state, std::move(state), &ControlCenterModel::stateChanged);
}
void ControlCenterModel::setPhoneHubStatus(const QString& status) {
    publish(this, m_phoneHubStatus, status, &ControlCenterModel::phoneHubStatusChanged);
}
void ControlCenterModel::setPhoneHubOnline(bool online) {
    publish(this, m_phoneHubOnline, online, &ControlCenterModel::phoneHubOnlineChanged);
}
void ControlCenterModel::setTopology(std::optional<RelayTopology> topology) {
    publish(this, m_topology, std::move(topology), &ControlCenterModel::topologyChanged);
}
void ControlCenterModel::setProfiles(QList<ConnectionSettings> profiles) {
    publish(this, m_profiles, std::move(profiles), &ControlCenterModel::profilesChanged);
}
void ControlCenterModel::setActiveProfileID(std::optional<QUuid> id) {
    publish(this, m_activeProfileID, std::move(id), &ControlCenterModel::activeProfileIDChanged);
}
void ControlCenterModel::setSettingsError(std::optional<QString> error) {
    publish(this, m_settingsError, std::move(error), &ControlCenterModel::settingsErrorChanged);
}
void ControlCenterModel::setNotificationError(std::optional<QString> error) {
    publish(this, m_notificationError, std::move(error), &ControlCenterModel::notificationErrorChanged);
}
void ControlCenterModel::setLoadingConnections(bool loading) {
    publish(this, m_loadingConnections, loading, &ControlCenterModel::loadingConnectionsChanged);
}

} // namespace vl
