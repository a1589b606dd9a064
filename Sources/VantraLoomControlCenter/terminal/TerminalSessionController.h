#pragma once

#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "app/AgentRecord.h"
#include "chat/MacNotificationRoute.h"
#include "chat/SessionUIPreference.h"
#include "terminal/TerminalImageSource.h"
#include "terminal/TerminalLaunch.h"

#include <QColor>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;

namespace vl {

class AttachmentTerminalView;
class MacAgentChatSession;
class MacAgentChatView;
class TerminalAttachmentComposer;
class TerminalAttachments;

class TerminalStatusView;
class VantraloomClient;

// One open terminal session: an agent session of a Host, reached through its own relay client,
// or of this computer, run as a child on the terminal view's pseudo-terminal. It attaches to the
// Host's session, carries output, keys, sizes and history scrolling both ways, shows what is
// happening in its bottom bar and overlay, and checks that a notification's session is still the
// same session before it attaches.
//
// The session never reconnects on its own: every start comes from its owner (activation), the
// user (retry, reconnect) or a notification. Everything runs on the main thread.
class TerminalSessionController : public QObject, public VantraloomClientListener {
    Q_OBJECT

public:
    using DiagnosticFields = QMap<QString, QString>;
    using Diagnostics = std::function<void(const QString& event, const DiagnosticFields& fields)>;

    static constexpr std::chrono::milliseconds defaultFirstScreenTimeout{15000};

    // A remote session has a connection and no launch, a local one a launch and no connection.
    // With a chat connection the session also has a chat surface; `preference` picks the first
    // surface. Nothing starts until activate().
    TerminalSessionController(AgentRecord agent, std::optional<TerminalLaunch> launch,
                              std::optional<ConnectionSettings> connection,
                              std::optional<MacNotificationRoute> notificationRoute,
                              std::optional<ConnectionSettings> chatConnection,
                              SessionUIPreference preference, QObject* parent = nullptr);
    // Drops the connection and the child without reporting anything; the view goes with the
    // session unless someone else took it.
    ~TerminalSessionController() override;

    // ---- driven by owners
    // Shows the current surface and starts its connection when needed.
    void activate(bool focus);
    // Switches between the chat surface (true) and the terminal; only the visible one stays
    // connected.
    void selectChat(bool chat);
    void focus();
    // Something the user typed is not yet confirmed as delivered.
    bool holdsUnconfirmedSend() const;
    // A tap on a notification for this (or another) session, or an opening without one.
    void openFromNotification(const std::optional<MacNotificationRoute>& route);
    // Takes over a connected client and session id of the new-session workflow; sends no
    // "attach". The session must be remote and hold no client.
    void adoptCreatedConnection(std::unique_ptr<VantraloomClient> client, qint64 sid);
    bool usesConnection(const std::optional<ConnectionSettings>& settings) const;
    // Drops the connection or the local child; the session can be started again.
    void disconnect();
    // Ends the session for good.
    void close();
    // The bottom bar's reconnect.
    void reconnectClient();
    // The settings with which the files window reaches this session's workspace.
    std::optional<ConnectionSettings> inspectorSettings();
    void openChanges();
    void openTerminalLink(const QString& text);

    // ---- attachments
    // Adds pasted, dropped or picked files to the queue.
    void addAttachments(const QList<TerminalImageSource>& sources);
    // The bottom bar's images and paste buttons. The images button opens a modal picker and
    // returns at once; the picker closes with the session.
    void addImages();
    void pasteInput();
    // Enter in the caption field or the strip's send button.
    void submitCaption();
    // Queues one pass that types a pending submission once everything is ready.
    void scheduleAttachmentSubmission();
    // Types the caption and the references, then the submission bytes.
    void insertAttachments(const std::optional<QByteArray>& returnSequence, bool focusAfter);
    TerminalAttachments* attachments() const { return m_attachments; }
    TerminalAttachmentComposer* attachmentComposer() const { return m_attachmentComposer; }
    QWidget* attachmentStrip() const { return m_attachmentStrip; }

    // Called when the surface switches (set by the window showing the session).
    std::function<void()> onSurfaceChange;
    // Asked before the session takes keyboard focus on its own.
    std::function<bool()> mayTakeFocus = [] { return true; };

    // ---- state
    const AgentRecord& agent() const { return m_agent; }
    const std::optional<TerminalLaunch>& launch() const { return m_launch; }
    const std::optional<ConnectionSettings>& connection() const { return m_connection; }
    bool isRemote() const { return m_connection.has_value(); }
    const std::optional<MacNotificationRoute>& notificationRoute() const { return m_notificationRoute; }
    bool validatingNotificationTarget() const { return m_validatingNotificationTarget; }
    bool notificationRouteValidated() const { return m_notificationRouteValidated; }
    const std::optional<QString>& routeRejection() const { return m_routeRejection; }
    VantraloomClient* client() const { return m_client.get(); }
    std::optional<qint64> sid() const { return m_sid; }
    bool isConnecting() const { return m_connecting; }
    bool remoteProcessEnded() const { return m_remoteProcessEnded; }
    bool receivedRemoteOutput() const { return m_receivedRemoteOutput; }
    bool usingCompatibleTerminal() const { return m_usingCompatibleTerminal; }
    bool supportsHistoryScroll() const { return m_supportsHistoryScroll; }
    bool isShowingChat() const { return m_showingChat; }
    bool hasChatSurface() const { return m_chatSession != nullptr; }
    MacAgentChatSession* chatSession() const { return m_chatSession.get(); }
    QWidget* chatSurface() const { return m_chatSurface; }
    MacAgentChatView* chatView() const { return m_chatView; }
    // A slash command typed in the chat composer: typed into the terminal (without Enter) once
    // its first screen is there.
    void forwardNativeCommand(const QString& text);
    const std::optional<QString>& pendingNativeCommand() const { return m_pendingNativeCommand; }
    const std::optional<QString>& chatNotice() const { return m_chatNotice; }
    bool isLocalChildRunning() const;
    bool isFirstScreenTimerRunning() const;

    // ---- views
    QWidget* view() const { return m_view; }
    QWidget* terminalContainer() const { return m_terminalContainer; }
    AttachmentTerminalView* terminal() const { return m_terminal; }
    TerminalStatusView* connectionStatus() const { return m_connectionStatus; }
    QLabel* status() const { return m_status; }
    QColor statusColor() const { return m_statusColor; }
    QPushButton* reconnectButton() const { return m_reconnect; }

    // ---- for tests and the application's wiring
    void setFirstScreenTimeout(std::chrono::milliseconds timeout) { m_firstScreenTimeout = timeout; }
    // Where diagnostic events go; the application's log unless set.
    void setDiagnostics(Diagnostics diagnostics) { m_diagnostics = std::move(diagnostics); }
    // The environment local children are built from; the process's own unless set.
    void setEnvironment(QMap<QString, QString> environment) { m_environment = std::move(environment); }

    // VantraloomClientListener
    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

    // The shared files-and-changes window as the session reaches it. The application installs
    // it once; without one, opening changes or a file link says so in the status bar.
    class FilesWindow {
    public:
        virtual ~FilesWindow() = default;
        // Shows the window bound to the session, on its changes view.
        virtual void presentChanges(const QString& sessionID, const ConnectionSettings& settings) = 0;
        // Shows the window bound to the session, on its files view, with the file at the line.
        virtual void showFile(const QString& sessionID, const ConnectionSettings& settings,
                              const QString& path, std::optional<qint64> line) = 0;
    };
    static void setFilesWindow(FilesWindow* window);
    static FilesWindow* filesWindow();

    static const QColor& orange();
    static const QColor& green();

protected:
    // The wheel over a remote Herdr pane's terminal scrolls the Host's history.
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The status text, the overlay or the connection changed.
    void stateChanged();

private:
    // The files window and, in `settings`, the profile to bind it with; none when either is
    // missing (the status bar then says why).
    FilesWindow* filesWindowFor(std::optional<ConnectionSettings>& settings);
    void buildViews();
    void startClient();
    void attach(VantraloomClient* client);
    void showWaiting(const QString& title, const QString& detail);
    void didReceiveScreen();
    void remoteDisconnected(const QString& message, const QString& title);
    void setStatus(const QString& text, const QColor& color);
    void showOverlayFailure(const QString& title, const QString& detail, bool retryVisible);
    void cancelFirstScreenTimer();
    void record(const QString& event, const DiagnosticFields& fields);

    void sendInput(const QByteArray& bytes);
    void sizeChanged(int columns, int rows);
    void remoteScroll(int lines);
    void processTerminated(std::optional<int> exitCode);

    void validateRoute(const ControlMessage& message);
    void rejectRoute(const QString& message);

    void startChat(bool focus);
    void showNotice(const std::optional<QString>& text);
    void chatUnavailable(const QString& message);
    void forwardNativeCommandIfReady();
    void applySurfaceVisibility();
    void attachmentsChanged();

    // 1-8: what the session shows and where it is connected.
    std::optional<TerminalLaunch> m_launch;
    std::optional<ConnectionSettings> m_connection;
    std::optional<MacNotificationRoute> m_notificationRoute;
    bool m_validatingNotificationTarget = false;
    bool m_notificationRouteValidated = false;
    std::optional<QString> m_routeRejection;
    AgentRecord m_agent;
    std::optional<ConnectionSettings> m_chatConnection;

    std::unique_ptr<VantraloomClient> m_client;
    std::optional<qint64> m_sid;
    bool m_connecting = false;
    bool m_remoteProcessEnded = false;
    bool m_receivedRemoteOutput = false;
    bool m_usingCompatibleTerminal = false;
    bool m_supportsHistoryScroll = false;

    QPointer<QWidget> m_view;
    QWidget* m_terminalContainer = nullptr;
    AttachmentTerminalView* m_terminal = nullptr;
    QLabel* m_status = nullptr;
    QWidget* m_statusDot = nullptr;
    QColor m_statusColor;
    QPushButton* m_reconnect = nullptr;
    TerminalStatusView* m_connectionStatus = nullptr;
    QTimer* m_connectionTimeout = nullptr;
    TerminalAttachments* m_attachments = nullptr;
    QWidget* m_attachmentStrip = nullptr;
    QWidget* m_captionInput = nullptr;
    TerminalAttachmentComposer* m_attachmentComposer = nullptr;
    QPointer<QWidget> m_imagePicker;
    bool m_attachmentUpdateScheduled = false;
    std::chrono::milliseconds m_firstScreenTimeout = defaultFirstScreenTimeout;

    std::optional<QString> m_chatNotice;
    std::unique_ptr<MacAgentChatSession> m_chatSession;
    QWidget* m_chatSurface = nullptr;
    MacAgentChatView* m_chatView = nullptr;
    bool m_showingChat = false;
    std::optional<QString> m_pendingNativeCommand;

    Diagnostics m_diagnostics;
    std::optional<QMap<QString, QString>> m_environment;
};

} // namespace vl
