#include "chat/MacAgentChatSession.h"

#include "Shared/client/VantraloomClient.h"
#include "Shared/records/AgentChatConversation.h"
#include "Shared/records/AgentChatDelivery.h"
#include "Shared/records/RecordFields.h"
#include "app/AgentRecord.h"
#include "platform/UUIDText.h"
#include "terminal/TerminalImage.h"

#include <QJsonArray>
#include <cmath>
#include <limits>

namespace vl {

namespace {

const QString connectingText = QStringLiteral("正在连接…");
const QString unavailableStatus = QStringLiteral("对话模式不可用");
const QString hostCannotOpenText = QStringLiteral("Host 无法打开对话，请更新 Host 后重试");

MessagePackValue text(const QString& value) {
    return MessagePackValue::fromString(value);
}

QString newRequestID() {
    return UUIDText::string(QUuid::createUuid());
}

// Words of our client's failure texts that no reconnect can mend: a wrong secret, a pin that does
// not match, a profile or a peer that does not speak the protocol.
bool isFatalFailure(const QString& message) {
    static const QString words[] = {QStringLiteral("password"), QStringLiteral("authentication"),
                                    QStringLiteral("fingerprint"), QStringLiteral("invalid"),
                                    QStringLiteral("protocol error")};
    return std::any_of(std::begin(words), std::end(words),
                       [&](const QString& word) { return message.contains(word, Qt::CaseInsensitive); });
}

} // namespace

MacAgentChatSession::MacAgentChatSession(const QString& sessionID, const ConnectionSettings& settings,
                                         const std::optional<MacNotificationRoute>& notificationRoute,
                                         DelayClock& clock, QObject* parent)
    : QObject(parent), m_clock(clock), m_conversationID(sessionID), m_notificationRoute(notificationRoute),
      m_settings(settings), m_cacheKey(settings.relayURL.trimmed() + QChar(u'\0') +
                                       settings.hostID.trimmed() + QChar(u'\0') + sessionID),
      m_subscription(sessionID) {
    m_composer = composers().value(m_cacheKey);
    makeTransport = [](const ConnectionSettings& profile, VantraloomClientListener* listener) {
        return std::make_unique<VantraloomClient>(profile, listener, false);
    };
}

MacAgentChatSession::~MacAgentChatSession() = default;

QHash<QString, AgentChatComposerState>& MacAgentChatSession::composers() {
    static QHash<QString, AgentChatComposerState> cache;
    return cache;
}

// ---- published state ----------------------------------------------------------

void MacAgentChatSession::setComposer(const AgentChatComposerState& composer) {
    const bool changed = composer != m_composer;
    m_composer = composer;
    if (changed) {
        emit composerChanged();
    }
    composers().insert(m_cacheKey, m_composer);
}

void MacAgentChatSession::setStatus(const QString& status) {
    if (status != m_status) {
        m_status = status;
        emit statusChanged();
    }
}

void MacAgentChatSession::setUnavailableText(const std::optional<QString>& unavailable) {
    if (unavailable != m_unavailable) {
        m_unavailable = unavailable;
        emit unavailableChanged();
    }
}

void MacAgentChatSession::setConnected(bool connected) {
    if (connected != m_connected) {
        m_connected = connected;
        emit connectedChanged();
    }
}

void MacAgentChatSession::setCapabilities(const AgentChatCapabilities& capabilities) {
    if (capabilities != m_capabilities) {
        m_capabilities = capabilities;
        emit capabilitiesChanged();
    }
}

void MacAgentChatSession::setSupportsFileUploads(bool supports) {
    if (supports != m_supportsFileUploads) {
        m_supportsFileUploads = supports;
        emit supportsFileUploadsChanged();
    }
}

void MacAgentChatSession::setNotificationRoute(const std::optional<MacNotificationRoute>& route) {
    if (route != m_notificationRoute) {
        m_routeRejection.reset();
    }
    m_notificationRoute = route;
}

void MacAgentChatSession::setTheme(const QString& theme) {
    if (theme == m_theme) {
        return;
    }
    m_theme = theme;
    if (m_surfaceIsReady) {
        surface({{QStringLiteral("op"), QStringLiteral("theme")}, {QStringLiteral("theme"), m_theme}});
    }
}

void MacAgentChatSession::surface(const PageMessage& message) {
    if (onSurface) {
        onSurface(message);
    }
}

// ---- connection life ----------------------------------------------------------

void MacAgentChatSession::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    emit startedChanged();
    connect();
}

void MacAgentChatSession::stop(const QString& reason) {
    const bool wasStarted = m_started;
    m_started = false;
    closeConnection(reason);
    if (wasStarted) {
        emit startedChanged();
    }
}

void MacAgentChatSession::connect() {
    if (!m_started || m_client) {
        return;
    }
    setUnavailableText(std::nullopt);
    setStatus(connectingText);
    if (const std::optional<QString> invalid = m_settings.validationError()) {
        setUnavailable(*invalid);
        return;
    }
    if (m_routeRejection) {
        setUnavailable(*m_routeRejection);
        return;
    }
    if (m_notificationRoute && m_notificationRoute->sessionID != m_conversationID) {
        rejectRoute(QStringLiteral("通知目标与当前会话不一致，请从会话列表打开。"));
        return;
    }
    m_client = makeTransport(m_settings, this);
    armConnectionTimeout();
    m_client->connect();
}

void MacAgentChatSession::armConnectionTimeout() {
    m_connectionTimeout = DelayedTask(
        this, connectionTimeoutDelay,
        [this] {
            if (m_started) {
                setUnavailable(QStringLiteral("Host 尚未提供对话视图，请检查连接或更新 Host 后重试"));
            }
        },
        m_clock);
}

void MacAgentChatSession::closeConnection(const QString& reason) {
    m_connectionTimeout.cancel();
    m_receiptTimeout.cancel();
    m_earlierTimeout.cancel();
    m_reconnectTask.cancel();

    AgentChatComposerState composer = m_composer;
    composer.loseConfirmation(reason);
    setComposer(composer);

    const std::unique_ptr<AgentChatTransport> transport = std::move(m_client);
    if (m_subscription.active && transport) {
        transport->sendControl({{QStringLiteral("t"), text(QStringLiteral("agent_chat_unsubscribe"))},
                                {QStringLiteral("conversationId"), text(m_conversationID)}});
    }
    m_subscription.active = false;
    m_subscription.generation += 1;
    if (transport) {
        transport->disconnect();
    }
    setConnected(false);
    setCapabilities(AgentChatCapabilities());
    m_listRequestID.reset();
    m_subscribeRequestID.reset();
    m_earlierRequestID.reset();
    m_uploadGenerations.clear();
    if (onConnectionLost) {
        onConnectionLost();
    }
    m_listedAsSupported = false;
    m_receivedSnapshot = false;
    m_validatingNotification = false;
    m_awaitingSnapshot = false;
    if (m_surfaceIsReady) {
        surface({{QStringLiteral("op"), QStringLiteral("clear")}});
    }
}

void MacAgentChatSession::setUnavailable(const QString& message) {
    if (!m_started) {
        return;
    }
    closeConnection(QStringLiteral("对话已不可用，请检查终端中的发送结果"));
    setUnavailableText(message);
    setStatus(unavailableStatus);
    if (onUnavailable) {
        onUnavailable(message);
    }
}

void MacAgentChatSession::rejectRoute(const QString& message) {
    m_routeRejection = message;
    setUnavailable(message);
}

void MacAgentChatSession::connectionLost(const QString& message, bool fatal) {
    if (!m_started) {
        return;
    }
    if (fatal) {
        setUnavailable(message);
        return;
    }
    closeConnection(QStringLiteral("连接中断，无法继续确认；请检查终端"));
    setStatus(QStringLiteral("连接中断，正在重连…"));
    m_reconnectTask = DelayedTask(
        this, reconnectDelay, [this] { connect(); }, m_clock);
}

// ---- listener -----------------------------------------------------------------

bool MacAgentChatSession::isCurrent(const VantraloomClient* client) const {
    return m_started && m_client && m_client->reportsAs(client);
}

void MacAgentChatSession::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (isCurrent(client)) {
        transportChangedState(changedState);
    }
}

void MacAgentChatSession::clientIsReady(VantraloomClient* client) {
    if (isCurrent(client)) {
        transportIsReady();
    }
}

void MacAgentChatSession::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (isCurrent(client)) {
        handle(receivedControl);
    }
}

void MacAgentChatSession::client(VantraloomClient*, const QByteArray&, int) {}

void MacAgentChatSession::transportChangedState(const ConnectionState& state) {
    switch (state.kind()) {
    case ConnectionState::Kind::connecting:
        setStatus(connectingText);
        break;
    case ConnectionState::Kind::authenticating:
        setStatus(QStringLiteral("正在验证连接…"));
        break;
    case ConnectionState::Kind::connected:
        break;
    case ConnectionState::Kind::disconnected:
        connectionLost(QString(), false);
        break;
    case ConnectionState::Kind::failed:
        connectionLost(state.failureText(), isFatalFailure(state.failureText()));
        break;
    }
}

void MacAgentChatSession::transportIsReady() {
    setConnected(true);
    if (!m_notificationRoute) {
        requestChatList();
        return;
    }
    m_validatingNotification = true;
    setStatus(QStringLiteral("正在核对通知会话…"));
    armConnectionTimeout();
    if (!m_client->sendControl(ControlMessage::sessionListRequest())) {
        connectionLost(QString(), false);
    }
}

void MacAgentChatSession::requestChatList() {
    if (!m_started || !m_connected || !m_client) {
        return;
    }
    const QString requestID = newRequestID();
    m_listRequestID = requestID;
    armConnectionTimeout();
    if (!m_client->sendControl({{QStringLiteral("t"), text(QStringLiteral("agent_chat_list"))},
                                {QStringLiteral("requestId"), text(requestID)}})) {
        connectionLost(QString(), false);
    }
}

void MacAgentChatSession::subscribe() {
    if (!m_started || !m_connected || !m_listedAsSupported || !m_client) {
        return;
    }
    m_subscription.generation += 1;
    m_subscription.active = true;
    m_receivedSnapshot = false;
    m_earlierRequestID.reset();
    m_earlierTimeout.cancel();
    const QString requestID = newRequestID();
    m_subscribeRequestID = requestID;
    m_awaitingSnapshot = true;
    if (m_surfaceIsReady) {
        surface({{QStringLiteral("op"), QStringLiteral("clear")}});
    }
    setStatus(QStringLiteral("正在读取对话…"));
    armConnectionTimeout();
    if (!m_client->sendControl(
            {{QStringLiteral("t"), text(QStringLiteral("agent_chat_subscribe"))},
             {QStringLiteral("requestId"), text(requestID)},
             {QStringLiteral("conversationId"), text(m_conversationID)},
             {QStringLiteral("generation"), MessagePackValue::fromInt(m_subscription.generation)}})) {
        connectionLost(QString(), false);
    }
}

void MacAgentChatSession::surfaceReady() {
    const bool wasReady = m_surfaceIsReady;
    m_surfaceIsReady = true;
    surface({{QStringLiteral("op"), QStringLiteral("theme")}, {QStringLiteral("theme"), m_theme}});
    if (!m_started || !m_connected || !m_listedAsSupported || m_unavailable) {
        return;
    }
    if (wasReady) {
        AgentChatComposerState composer = m_composer;
        composer.loseConfirmation(QStringLiteral("对话页面重新加载，请检查之前的发送结果"));
        setComposer(composer);
        m_receiptTimeout.cancel();
        subscribe();
    } else if (!m_receivedSnapshot && m_subscription.active) {
        // The snapshot is on its way and will reach the page.
    } else {
        subscribe();
    }
}

// ---- replies --------------------------------------------------------------------

void MacAgentChatSession::handle(const ControlMessage& message) {
    const QString type = message.type();
    if (type == QLatin1String("session_upload_result")) {
        handleUploadResult(message);
    } else if (type == QLatin1String("session_list_result")) {
        handleSessionList(message);
    } else if (type == QLatin1String("agent_chat_list_result")) {
        handleChatList(message);
    } else if (type == QLatin1String("agent_chat_snapshot")) {
        handleTranscript(message, true);
    } else if (type == QLatin1String("agent_chat_append")) {
        handleTranscript(message, false);
    } else if (type == QLatin1String("agent_chat_earlier_result")) {
        handleEarlier(message);
    } else if (type == QLatin1String("agent_chat_delivery")) {
        handleDelivery(message);
    } else if (type == QLatin1String("error")) {
        handleError(message);
    }
}

void MacAgentChatSession::handleSessionList(const ControlMessage& message) {
    if (!m_validatingNotification || !m_notificationRoute) {
        return;
    }
    m_validatingNotification = false;
    const MacNotificationRoute& route = *m_notificationRoute;
    const QList<AgentRecord> records = AgentRecord::remoteRecords(message.sessions());
    const bool stillThere = std::any_of(records.begin(), records.end(), [&](const AgentRecord& record) {
        if (record.sessionId != route.sessionID || record.source != route.source || !record.present) {
            return false;
        }
        return record.source == QLatin1String("herdr") ||
               (route.createdAt && record.createdAt && *route.createdAt == *record.createdAt);
    });
    if (stillThere) {
        requestChatList();
    } else {
        rejectRoute(QStringLiteral("通知中的会话已结束或身份已改变，请从当前会话列表打开。"));
    }
}

void MacAgentChatSession::handleChatList(const ControlMessage& message) {
    if (!m_listRequestID || message.string(QStringLiteral("requestId")) != m_listRequestID) {
        return;
    }
    m_listRequestID.reset();
    const QList<AgentChatConversation> conversations = RecordFields::records<AgentChatConversation>(
        message.fields, QStringLiteral("conversations"), &AgentChatConversation::fromMap);
    for (const AgentChatConversation& conversation : conversations) {
        if (conversation.conversationID != m_conversationID) {
            continue;
        }
        if (conversation.chat) {
            m_listedAsSupported = true;
            subscribe();
        } else {
            setUnavailable(conversation.reason.value_or(
                QStringLiteral("此会话没有可读取的 Agent 对话记录，请使用终端")));
        }
        return;
    }
    setUnavailable(QStringLiteral("此会话没有可读取的 Agent 对话记录，请使用终端"));
}

void MacAgentChatSession::handleTranscript(const ControlMessage& message, bool snapshot) {
    if (!m_subscription.accepts(message)) {
        return;
    }
    const bool couldAttach = canAttach();
    if (snapshot) {
        if (!m_subscribeRequestID || message.string(QStringLiteral("requestId")) != m_subscribeRequestID) {
            return;
        }
        m_awaitingSnapshot = false;
        m_connectionTimeout.cancel();
        m_receivedSnapshot = true;
        m_earlierRequestID.reset();
        m_earlierTimeout.cancel();
    } else if (!m_receivedSnapshot) {
        return;
    }
    const MessagePackValue::Map* capabilities =
        RecordFields::map(message.fields, QStringLiteral("capabilities"));
    setCapabilities(AgentChatCapabilities::fromMap(capabilities));
    setSupportsFileUploads(capabilities &&
                           RecordFields::boolean(*capabilities, QStringLiteral("fileAttachments")) == true);

    const std::optional<QString> conversationStatus = message.string(QStringLiteral("status"));
    if (conversationStatus == QLatin1String("unavailable")) {
        setUnavailable(message.string(QStringLiteral("error"))
                           .value_or(m_capabilities.degraded.value_or(unavailableStatus)));
        return;
    }
    if (!couldAttach && canAttach() && onUploadsAllowed) {
        onUploadsAllowed();
    }
    if (conversationStatus == QLatin1String("working")) {
        setStatus(QStringLiteral("Agent 正在处理"));
    } else if (conversationStatus == QLatin1String("empty")) {
        setStatus(QStringLiteral("这个会话还没有内容"));
    } else if (conversationStatus == QLatin1String("loading")) {
        setStatus(QStringLiteral("正在读取对话…"));
    } else {
        setStatus(QStringLiteral("可以继续对话"));
    }
    if (m_surfaceIsReady) {
        surface(surfacePayload(message, snapshot ? QStringLiteral("snapshot") : QStringLiteral("append")));
    }
}

void MacAgentChatSession::handleError(const ControlMessage& message) {
    const std::optional<QString> text = message.string(QStringLiteral("message"));
    const std::optional<QString> requestID = message.string(QStringLiteral("requestId"));
    if (!requestID) {
        // The connection serves this session alone: an error without a request id while a step
        // is awaited is that step's answer.
        if (m_validatingNotification || m_listRequestID || m_awaitingSnapshot) {
            setUnavailable(text.value_or(hostCannotOpenText));
        }
        return;
    }
    if (requestID == m_earlierRequestID) {
        m_earlierRequestID.reset();
        m_earlierTimeout.cancel();
        setStatus(text.value_or(QStringLiteral("无法加载更早记录，请重试")));
        return;
    }
    if (requestID == m_listRequestID || requestID == m_subscribeRequestID) {
        setUnavailable(text.value_or(hostCannotOpenText));
    }
}

// ---- sending ----------------------------------------------------------------------

bool MacAgentChatSession::canSend(const QString& payload) const {
    return m_started && m_connected && m_subscription.active && m_receivedSnapshot && m_surfaceIsReady &&
           !m_unavailable && m_capabilities.send && !m_composer.pending() && !payload.trimmed().isEmpty() &&
           payload.size() <= maximumPayloadLength;
}

QString MacAgentChatSession::payload(const std::optional<QString>& appending) const {
    return m_composer.draft + appending.value_or(QString());
}

bool MacAgentChatSession::send(const std::optional<QString>& appending) {
    const QString text = payload(appending);
    if (!canSend(text) || !m_client) {
        return false;
    }
    const QString typed = m_composer.draft;
    AgentChatComposerState composer = m_composer;
    composer.draft = text;
    composer.restoredDraft = false;
    setComposer(composer);

    const QString requestID = newRequestID();
    const qint64 generation = m_subscription.generation;
    composer.requestID = requestID;
    composer.generation = generation;
    composer.submittedText = text;
    composer.state = AgentChatDeliveryState::accepted;
    composer.detail.reset();
    composer.observedMessageID.reset();
    composer.draft.clear();
    composer.restoredDraft = false;
    setComposer(composer);

    const bool written = m_client->sendControl(
        {{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("agent_chat_send"))},
         {QStringLiteral("requestId"), MessagePackValue::fromString(requestID)},
         {QStringLiteral("conversationId"), MessagePackValue::fromString(m_conversationID)},
         {QStringLiteral("text"), MessagePackValue::fromString(text)}});
    if (written) {
        m_receiptTimeout = DelayedTask(
            this, receiptTimeoutDelay,
            [this, requestID, generation] {
                if (m_composer.requestID == requestID && m_composer.generation == generation) {
                    AgentChatComposerState timedOut = m_composer;
                    timedOut.loseConfirmation(QStringLiteral("等待确认超时，请在终端检查；不会自动重发"));
                    setComposer(timedOut);
                }
            },
            m_clock);
        return true;
    }
    // Nothing went out: the send fails as a Host would report it, and the user gets back what they
    // typed (without the appended references).
    const std::optional<AgentChatDelivery> report = AgentChatDelivery::fromMap({
        {QStringLiteral("requestId"), MessagePackValue::fromString(requestID)},
        {QStringLiteral("conversationId"), MessagePackValue::fromString(m_conversationID)},
        {QStringLiteral("generation"), MessagePackValue::fromInt(generation)},
        {QStringLiteral("state"), MessagePackValue::fromString(QStringLiteral("failed"))},
        {QStringLiteral("error"),
         MessagePackValue::fromString(QStringLiteral("消息未写入连接，请重连后重试"))},
    });
    AgentChatComposerState failed = m_composer;
    if (report) {
        failed.apply(*report);
    }
    failed.draft = typed;
    failed.restoredDraft = false;
    setComposer(failed);
    return false;
}

void MacAgentChatSession::handleDelivery(const ControlMessage& message) {
    if (!m_subscription.accepts(message)) {
        return;
    }
    const std::optional<AgentChatDelivery> report = AgentChatDelivery::fromMap(message.fields);
    if (!report) {
        return;
    }
    AgentChatComposerState composer = m_composer;
    const bool applied = composer.apply(*report);
    setComposer(composer);
    if (applied && !composer.pending()) {
        m_receiptTimeout.cancel();
    }
}

void MacAgentChatSession::pushPendingSend() {
    if (!m_surfaceIsReady) {
        return;
    }
    PageMessage message{{QStringLiteral("op"), QStringLiteral("pending")}};
    if (m_composer.requestID && m_composer.state) {
        message.insert(QStringLiteral("id"), *m_composer.requestID);
        message.insert(QStringLiteral("text"), m_composer.submittedText.value_or(QString()));
        message.insert(QStringLiteral("state"), rawValue(*m_composer.state));
        if (m_composer.detail) {
            message.insert(QStringLiteral("error"), *m_composer.detail);
        }
        if (m_composer.observedMessageID) {
            message.insert(QStringLiteral("messageId"), *m_composer.observedMessageID);
        }
    } else {
        message.insert(QStringLiteral("id"), QString());
        message.insert(QStringLiteral("text"), QString());
    }
    surface(message);
}

// ---- earlier pages ------------------------------------------------------------------

void MacAgentChatSession::loadEarlier(qint64 generation, qint64 cursor) {
    if (!m_started || !m_connected || !m_surfaceIsReady || !m_receivedSnapshot || !m_capabilities.history ||
        generation != m_subscription.generation || m_earlierRequestID) {
        return;
    }
    const QString requestID = newRequestID();
    const std::optional<MessagePackValue::Map> fields = m_subscription.earlier(requestID, cursor);
    if (!fields) {
        return;
    }
    if (!m_client || !m_client->sendControl(*fields)) {
        setStatus(QStringLiteral("历史请求未写入连接，请重连后重试"));
        return;
    }
    m_earlierRequestID = requestID;
    m_earlierTimeout = DelayedTask(
        this, earlierTimeoutDelay,
        [this, requestID, generation] {
            if (m_earlierRequestID == requestID && m_subscription.generation == generation) {
                m_earlierRequestID.reset();
                setStatus(QStringLiteral("加载更早记录超时，请重试"));
            }
        },
        m_clock);
}

void MacAgentChatSession::handleEarlier(const ControlMessage& message) {
    if (!m_subscription.accepts(message) || !m_earlierRequestID ||
        message.string(QStringLiteral("requestId")) != m_earlierRequestID) {
        return;
    }
    m_earlierRequestID.reset();
    m_earlierTimeout.cancel();
    if (const std::optional<QString> error = message.string(QStringLiteral("error"))) {
        setStatus(*error);
        return;
    }
    if (m_surfaceIsReady) {
        surface(surfacePayload(message, QStringLiteral("earlier")));
    }
}

// ---- uploads --------------------------------------------------------------------------

bool MacAgentChatSession::canAttach() const {
    return m_started && m_connected && m_subscription.active && m_receivedSnapshot && !m_unavailable &&
           m_capabilities.attachments;
}

bool MacAgentChatSession::upload(const QUuid& id, const TerminalImage& image) {
    if (!canAttach() || !m_client) {
        return false;
    }
    if (image.mime() == TerminalImage::documentMime && !m_supportsFileUploads) {
        return false;
    }
    MessagePackValue::Map fields{
        {QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("session_upload"))},
        {QStringLiteral("id"), MessagePackValue::fromString(UUIDText::string(id))},
        {QStringLiteral("sessionId"), MessagePackValue::fromString(m_conversationID)},
        {QStringLiteral("mime"), MessagePackValue::fromString(image.mime())},
        {QStringLiteral("data"), MessagePackValue::fromBinary(image.data())},
    };
    if (image.fileName) {
        fields.insert(QStringLiteral("fileName"), MessagePackValue::fromString(*image.fileName));
    }
    if (!m_client->sendControl(fields)) {
        return false;
    }
    m_uploadGenerations.insert(id, m_subscription.generation);
    return true;
}

void MacAgentChatSession::handleUploadResult(const ControlMessage& message) {
    if (message.string(QStringLiteral("sessionId")) != m_conversationID) {
        return;
    }
    const std::optional<QString> idText = message.string(QStringLiteral("id"));
    const std::optional<QUuid> id = idText ? UUIDText::parse(*idText) : std::nullopt;
    if (!id || !m_uploadGenerations.contains(*id)) {
        return;
    }
    const qint64 generation = m_uploadGenerations.take(*id);
    if (generation != m_subscription.generation) {
        if (onUploadExpired) {
            onUploadExpired(*id);
        }
    } else if (onUploadResult) {
        onUploadResult(message);
    }
}

// ---- page messages ----------------------------------------------------------------------

MacAgentChatSession::PageMessage MacAgentChatSession::surfacePayload(const ControlMessage& message,
                                                                     const QString& op) {
    static const QString keys[] = {QStringLiteral("generation"),    QStringLiteral("status"),
                                   QStringLiteral("capabilities"),  QStringLiteral("messages"),
                                   QStringLiteral("earlierCursor"), QStringLiteral("cursor"),
                                   QStringLiteral("atHead"),        QStringLiteral("error")};
    PageMessage page{{QStringLiteral("op"), op}};
    for (const QString& key : keys) {
        const auto found = message.fields.find(key);
        if (found != message.fields.end()) {
            page.insert(key, jsonValue(*found));
        }
    }
    return page;
}

QJsonValue MacAgentChatSession::jsonValue(const MessagePackValue& value) {
    switch (value.kind()) {
    case MessagePackValue::Kind::Bool:
        return *value.asBool();
    case MessagePackValue::Kind::Int:
        return *value.asInt();
    case MessagePackValue::Kind::UInt: {
        const quint64 number = *value.asUInt();
        if (number <= quint64(std::numeric_limits<qint64>::max())) {
            return qint64(number);
        }
        return double(number);
    }
    case MessagePackValue::Kind::Double: {
        const double number = *value.asDouble();
        return std::isfinite(number) ? QJsonValue(number) : QJsonValue(QJsonValue::Null);
    }
    case MessagePackValue::Kind::String:
        return *value.asString();
    case MessagePackValue::Kind::Array: {
        QJsonArray array;
        for (const MessagePackValue& element : *value.asArray()) {
            array.append(jsonValue(element));
        }
        return array;
    }
    case MessagePackValue::Kind::Map: {
        QJsonObject object;
        const MessagePackValue::Map& map = *value.asMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            object.insert(it.key(), jsonValue(it.value()));
        }
        return object;
    }
    case MessagePackValue::Kind::Binary:
    case MessagePackValue::Kind::Null:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

} // namespace vl
