#pragma once

#include "Shared/client/AgentChatTransport.h"
#include "Shared/client/VantraloomClientListener.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Shared/records/AgentChatCapabilities.h"
#include "chat/AgentChatComposerState.h"
#include "chat/AgentChatSubscription.h"
#include "chat/MacNotificationRoute.h"
#include "platform/DelayedTask.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace vl {

class TerminalImage;

// The agent-chat client of one agent session, on a connection of its own. It checks that the
// session a notification named is still the one listed, subscribes to the session's
// conversation, passes snapshots and appended messages to the chat page, sends the composer's
// text and follows its delivery, pages back through history, uploads attachments, and reconnects
// after a loss that is not fatal. When chat is not possible it gives up with a message
// (`unavailable`, `onUnavailable`) so that its terminal session can fall back to the terminal.
//
// Lives on the main thread. Reports of any transport but the current one, and all reports while
// the session is not started, are dropped: a replaced or closed transport may still deliver.
class MacAgentChatSession : public QObject, public VantraloomClientListener {
    Q_OBJECT
public:
    using PageMessage = QJsonObject;
    using TransportFactory = std::function<std::unique_ptr<AgentChatTransport>(const ConnectionSettings&,
                                                                               VantraloomClientListener*)>;

    // The reason owners pass to stop() when the chat surface goes away.
    static inline const QString surfaceClosedReason =
        QStringLiteral("对话视图已关闭，无法继续确认；请检查终端");
    static constexpr qsizetype maximumPayloadLength = 16000;
    static constexpr std::chrono::milliseconds connectionTimeoutDelay{15000};
    static constexpr std::chrono::milliseconds receiptTimeoutDelay{45000};
    static constexpr std::chrono::milliseconds earlierTimeoutDelay{15000};
    static constexpr std::chrono::milliseconds reconnectDelay{3000};

    // Does not connect. The composer starts as the draft cache holds it for this relay, Host and
    // session; time-outs and the reconnect are scheduled on `clock`.
    MacAgentChatSession(const QString& sessionID, const ConnectionSettings& settings,
                        const std::optional<MacNotificationRoute>& notificationRoute,
                        DelayClock& clock = DelayClock::system(), QObject* parent = nullptr);
    ~MacAgentChatSession() override;

    // Published state, each with its change signal.
    const QString& status() const { return m_status; }
    const std::optional<QString>& unavailable() const { return m_unavailable; }
    bool connected() const { return m_connected; }
    const AgentChatCapabilities& capabilities() const { return m_capabilities; }
    const AgentChatComposerState& composer() const { return m_composer; }
    bool supportsFileUploads() const { return m_supportsFileUploads; }

    // Publishes the state and keeps it in the draft cache.
    void setComposer(const AgentChatComposerState& composer);

    const QString& conversationID() const { return m_conversationID; }
    const ConnectionSettings& settings() const { return m_settings; }
    // The trimmed relay URL, NUL, the trimmed Host id, NUL, the session id.
    const QString& cacheKey() const { return m_cacheKey; }
    bool isStarted() const { return m_started; }
    // The transcript of the current subscription has arrived.
    bool hasTranscript() const { return m_receivedSnapshot; }

    const std::optional<MacNotificationRoute>& notificationRoute() const { return m_notificationRoute; }
    // A different route clears routeRejection; the next start checks it.
    void setNotificationRoute(const std::optional<MacNotificationRoute>& route);
    const std::optional<QString>& routeRejection() const { return m_routeRejection; }
    void setRouteRejection(const std::optional<QString>& rejection) { m_routeRejection = rejection; }

    const QString& theme() const { return m_theme; }
    // A new theme reaches a ready page at once.
    void setTheme(const QString& theme);

    // Told the message when chat becomes unavailable.
    std::function<void(const QString&)> onUnavailable;
    // Receives every message for the chat page; while unset, page messages are dropped.
    std::function<void(const PageMessage&)> onSurface;
    // Upload results of the current subscription, and ids of uploads of an older one.
    std::function<void(const ControlMessage&)> onUploadResult;
    std::function<void(const QUuid&)> onUploadExpired;
    // Told at every close of the connection.
    std::function<void()> onConnectionLost;
    // Told when uploads become possible.
    std::function<void()> onUploadsAllowed;
    // How the transport is made: by default a relay client that refuses peer tools.
    TransportFactory makeTransport;

    // Shows the chat surface: connects unless started already.
    void start();
    // Hides it: closes the connection; a send still open becomes uncertain with `reason`.
    void stop(const QString& reason);

    // The chat page has said ready (again, after a reload).
    void surfaceReady();

    // Whether `payload` may be sent now.
    bool canSend(const QString& payload) const;
    // The draft followed by `appending`.
    QString payload(const std::optional<QString>& appending = std::nullopt) const;
    // Sends the payload; true when the message was written to the connection.
    bool send(const std::optional<QString>& appending = std::nullopt);
    // The page asks for the history before `cursor` of subscription `generation`.
    void loadEarlier(qint64 generation, qint64 cursor);
    // Sends the composer's open message (or that there is none) to the page.
    void pushPendingSend();

    bool canAttach() const;
    // Uploads one attachment; true when the message was written.
    bool upload(const QUuid& id, const TerminalImage& image);

    // The page message of a snapshot, appended messages or an earlier page: {"op": op} and those
    // of "generation", "status", "capabilities", "messages", "earlierCursor", "cursor", "atHead"
    // and "error" that the message carries, converted by jsonValue().
    static PageMessage surfacePayload(const ControlMessage& message, const QString& op);
    // Booleans, integers and finite doubles keep their value (an unsigned integer above the
    // signed range becomes a double), strings stay, arrays and maps convert element by element;
    // binary data, NaN, infinities and nil become null.
    static QJsonValue jsonValue(const MessagePackValue& value);

signals:
    void statusChanged();
    void unavailableChanged();
    void connectedChanged();
    void capabilitiesChanged();
    void composerChanged();
    void supportsFileUploadsChanged();
    // start() or stop() changed isStarted().
    void startedChanged();

protected:
    // VantraloomClientListener
    void client(VantraloomClient* client, const ConnectionState& changedState) override;
    void clientIsReady(VantraloomClient* client) override;
    void client(VantraloomClient* client, const ControlMessage& receivedControl) override;
    void client(VantraloomClient* client, const QByteArray& receivedPTYOutput, int sid) override;

private:
    bool isCurrent(const VantraloomClient* client) const;
    void connect();
    void closeConnection(const QString& reason);
    void setUnavailable(const QString& message);
    void rejectRoute(const QString& message);
    void armConnectionTimeout();
    void connectionLost(const QString& message, bool fatal);
    void transportChangedState(const ConnectionState& state);
    void transportIsReady();
    void requestChatList();
    void subscribe();
    void handle(const ControlMessage& message);
    void handleSessionList(const ControlMessage& message);
    void handleChatList(const ControlMessage& message);
    void handleTranscript(const ControlMessage& message, bool snapshot);
    void handleEarlier(const ControlMessage& message);
    void handleDelivery(const ControlMessage& message);
    void handleUploadResult(const ControlMessage& message);
    void handleError(const ControlMessage& message);
    void surface(const PageMessage& message);

    void setStatus(const QString& status);
    void setUnavailableText(const std::optional<QString>& unavailable);
    void setConnected(bool connected);
    void setCapabilities(const AgentChatCapabilities& capabilities);
    void setSupportsFileUploads(bool supports);

    // The process-wide draft cache, by cacheKey; never pruned.
    static QHash<QString, AgentChatComposerState>& composers();

    DelayClock& m_clock;
    QString m_status = QStringLiteral("正在连接…");
    std::optional<QString> m_unavailable;
    bool m_connected = false;
    AgentChatCapabilities m_capabilities;
    AgentChatComposerState m_composer;
    const QString m_conversationID;
    std::optional<MacNotificationRoute> m_notificationRoute;
    std::optional<QString> m_routeRejection;
    const ConnectionSettings m_settings;
    const QString m_cacheKey;
    AgentChatSubscription m_subscription;
    std::unique_ptr<AgentChatTransport> m_client;
    bool m_started = false;
    bool m_surfaceIsReady = false;
    bool m_listedAsSupported = false;
    bool m_receivedSnapshot = false;
    bool m_validatingNotification = false;
    std::optional<QString> m_listRequestID;
    std::optional<QString> m_subscribeRequestID;
    bool m_awaitingSnapshot = false;
    std::optional<QString> m_earlierRequestID;
    DelayedTask m_connectionTimeout;
    DelayedTask m_receiptTimeout;
    DelayedTask m_earlierTimeout;
    DelayedTask m_reconnectTask;
    bool m_supportsFileUploads = false;
    QHash<QUuid, qint64> m_uploadGenerations;
    QString m_theme = QStringLiteral("dark");
};

} // namespace vl
