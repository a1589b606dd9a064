#include "Shared/client/VantraloomClient.h"

#include "Shared/codec/FrameCodec.h"
#include "Shared/codec/HMACHelper.h"
#include "Shared/records/ControlMessageType.h"
#include "Shared/transport/DirectSocketError.h"
#include "Shared/transport/DirectWebSocket.h"
#include "Shared/transport/SocketWebSocket.h"
#include "Shared/transport/WebSocketProtocol.h"
#include "platform/HostInformation.h"
#include "platform/URLComponents.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QUrl>
#include <QUuid>

namespace vl {

namespace {

constexpr double directOpenTimeoutSeconds = 10.0;
constexpr int normalClosure = 1000;
constexpr int protocolError = 1002;

const QString toolRefusal =
    QStringLiteral("This viewer does not expose Peer tools; use a registered Mac App or CLI executor");

MessagePackValue string(const QString& text) {
    return MessagePackValue::fromString(text);
}

// The key every control map carries its type under.
const QString typeKey = QStringLiteral("t");

// The longest a transport the client has let go of is kept while it finishes closing.
constexpr std::chrono::seconds closingGrace{5};

// A transport the client lets go of still finishes closing: the close frame it was just asked for
// goes out from the event loop after the call returns, as the URL session keeps a cancelled task
// until it has ended. So a transport whose socket is still connected is kept until that socket has
// disconnected (at most closingGrace); its callbacks find it is no longer the client's current one.
void retire(std::shared_ptr<RelayWebSocket> transport) {
    auto* object = dynamic_cast<QObject*>(transport.get());
    QAbstractSocket* socket = object ? object->findChild<QAbstractSocket*>() : nullptr;
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState) {
        return;
    }
    auto held = std::make_shared<std::shared_ptr<RelayWebSocket>>(std::move(transport));
    // Never inside the socket's own signal: the socket goes with the transport.
    const auto release = [held] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [held] { held->reset(); }, Qt::QueuedConnection);
    };
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, release);
    QTimer::singleShot(closingGrace, socket, [socket, release] {
        socket->abort();
        release();
    });
}

} // namespace

VantraloomClient::VantraloomClient(ConnectionSettings settings, VantraloomClientListener* listener,
                                   bool acceptsPeerTools, DiagnosticHandler diagnostics)
    : m_diagnostics(settings, std::move(diagnostics)), m_settings(std::move(settings)),
      m_acceptsPeerTools(acceptsPeerTools), m_life(std::make_shared<Life>(Life{this})) {
    setListener(listener);
    // Every hello carries the computer's name; its read starts with the first client, so it is
    // usually in before the first handshake.
    HostInformation::cachedLocalizedName();
    m_pingTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_pingTimer, &QTimer::timeout, [this] { ping(); });
}

VantraloomClient::~VantraloomClient() {
    // Callbacks still queued by the transport find the client gone, even one that runs while a
    // report that deleted the client still holds the token. A connection whose owner lets go of the
    // client without disconnect() is closed normally all the same.
    m_life->client = nullptr;
    m_life.reset();
    if (const Transport socket = std::exchange(m_socket, nullptr)) {
        socket->cancel(normalClosure);
        retire(socket);
    }
}

void VantraloomClient::setDiagnosticHandler(DiagnosticHandler handler) {
    ConnectionDiagnostics::setHandler(std::move(handler));
}

RelayWebSocketTask::Configuration VantraloomClient::sessionConfiguration(const ConnectionSettings& settings) {
    return RelayWebSocketTask::sessionConfiguration(settings);
}

QString VantraloomClient::clientInstanceId() {
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    return id;
}

VantraloomClientListener* VantraloomClient::listener() const {
    const std::shared_ptr<VantraloomClientListener::Anchor> anchor = m_listener.lock();
    return anchor ? anchor->listener : nullptr;
}

void VantraloomClient::setListener(VantraloomClientListener* listener) {
    m_listener = listener ? listener->m_anchor : nullptr;
}

VantraloomClient* VantraloomClient::current(const std::weak_ptr<Life>& life, const WeakTransport& transport) {
    const std::shared_ptr<Life> alive = life.lock();
    if (!alive || !alive->client) {
        return nullptr;
    }
    const Transport socket = transport.lock();
    if (!socket || socket != alive->client->m_socket) {
        return nullptr;
    }
    return alive->client;
}

// MARK: - Connecting

void VantraloomClient::connect() {
    if (m_socket) {
        return;
    }
    m_closedByClient = false;
    m_failureReported = false;
    m_transportError.reset();
    diagnose(QStringLiteral("connect"));
    emitState(ConnectionState::connecting());

    const QString text = m_settings.relayURL.trimmed();
    const std::optional<URLComponents> components = URLComponents::fromString(text);
    if (text.isEmpty() || !components) {
        fail(QStringLiteral("Invalid relay URL"));
        return;
    }
    if (m_settings.isDirectConnection()) {
        startDirect(*components, text);
    } else {
        startRelay();
    }
}

void VantraloomClient::startDirect(const URLComponents& components, const QString& url) {
    const QString scheme = components.scheme().value_or(QString()).toLower();
    if ((scheme != QStringLiteral("ws") && scheme != QStringLiteral("wss")) ||
        components.host().value_or(QString()).isEmpty()) {
        fail(QStringLiteral("Invalid direct URL"));
        return;
    }
    std::shared_ptr<DirectRelayWebSocket> socket;
    if (scheme == QStringLiteral("ws")) {
        socket = std::make_shared<SocketWebSocket>(url, directOpenTimeoutSeconds);
    } else {
        socket = std::make_shared<DirectWebSocket>(
            url, DirectWebSocket::parameters(m_settings.normalizedFingerprint(), true));
    }
    const std::weak_ptr<Life> life = m_life;
    const WeakTransport weak = socket;
    socket->onOpen = [life, weak] {
        if (VantraloomClient* client = current(life, weak)) {
            client->transportOpened();
        }
    };
    socket->onEvent = [life, weak](const QString& event, const DirectRelayWebSocket::EventFields& fields) {
        if (VantraloomClient* client = current(life, weak)) {
            client->diagnose(event, fields);
        }
    };
    socket->onClose = [life, weak](int closeCode) {
        if (VantraloomClient* client = current(life, weak)) {
            client->transportClosed(closeCode, {});
        }
    };
    start(std::move(socket));
}

void VantraloomClient::startRelay() {
    // The task reads its session configuration, request (room key included) and pin from the
    // profile; its hooks stand for the URL session's delegate calls.
    auto task = std::make_shared<RelayWebSocketTask>(m_settings);
    const std::weak_ptr<Life> life = m_life;
    const WeakTransport weak = task;
    task->onOpen = [life, weak](const QString&) {
        if (VantraloomClient* client = current(life, weak)) {
            client->transportOpened();
        }
    };
    task->onClose = [life, weak](int closeCode, const QByteArray& reason) {
        if (VantraloomClient* client = current(life, weak)) {
            client->transportClosed(closeCode, reason);
        }
    };
    task->onComplete = [life, weak](std::optional<PlatformError> error) {
        VantraloomClient* client = current(life, weak);
        if (client && error && !client->m_closedByClient) {
            client->fail(*error);
        }
    };
    task->onMetrics = [life, weak](const TransportMetrics& metrics) {
        if (VantraloomClient* client = current(life, weak)) {
            client->diagnose(QStringLiteral("transport_metrics"), metrics.fields());
        }
    };
    task->onPinMismatch = [life, weak] {
        if (VantraloomClient* client = current(life, weak)) {
            client->fail(QStringLiteral("TLS fingerprint mismatch"));
        }
    };
    start(std::move(task));
}

void VantraloomClient::start(Transport transport) {
    m_socket = transport;
    transport->resume();
    receiveNext(transport);
    m_pingTimer.start(m_pingInterval);
}

// MARK: - Transport events

void VantraloomClient::transportOpened() {
    diagnose(QStringLiteral("websocket_open"));
    emitState(ConnectionState::authenticating());
}

void VantraloomClient::transportClosed(int closeCode, const QByteArray& reason) {
    diagnose(QStringLiteral("websocket_closed"),
             {{QStringLiteral("closeCode"), QString::number(closeCode)},
              {QStringLiteral("cause"), ConnectionDiagnostics::failureCategory(QString::fromUtf8(reason))}});
    retire(std::exchange(m_socket, nullptr));
    m_pingTimer.stop();
    if (!m_closedByClient && !m_failureReported) {
        emitState(ConnectionState::disconnected());
    }
}

// MARK: - Receiving

void VantraloomClient::receiveNext(const Transport& transport) {
    const std::weak_ptr<Life> life = m_life;
    const WeakTransport weak = transport;
    transport->receive([life, weak](RelayWebSocket::ReceiveResult result) {
        VantraloomClient* client = current(life, weak);
        if (!client) {
            return;
        }
        if (const PlatformError* error = std::get_if<PlatformError>(&result)) {
            client->fail(*error);
            return;
        }
        const Transport socket = weak.lock();
        client->handleMessage(std::get<RelayWebSocket::Message>(result), socket);
        // Handling never ends the client itself (listener calls are queued), but it may have
        // failed the connection and dropped this transport.
        if (current(life, weak)) {
            client->receiveNext(socket);
        }
    });
}

void VantraloomClient::handleMessage(const RelayWebSocket::Message& message, const Transport& transport) {
    const QByteArray* data = std::get_if<QByteArray>(&message);
    if (!data) {
        fail(QStringLiteral("Relay sent a text frame"));
        return;
    }
    std::optional<IncomingFrame> frame;
    try {
        frame.emplace(FrameCodec::decode(*data));
    } catch (const Error& error) {
        fail(QStringLiteral("Protocol error: ") + error.description());
        return;
    }
    IncomingFrame::Payload payload = std::move(*frame).payload();
    if (auto* output = std::get_if<IncomingFrame::PtyOutput>(&payload)) {
        emitPTYOutput(std::move(output->data), output->sid);
    } else if (auto* control = std::get_if<IncomingFrame::Control>(&payload)) {
        handleControl(std::move(control->fields), transport);
    }
    // PTY input and resize frames only ever travel towards a Host.
}

void VantraloomClient::handleControl(MessagePackValue::Map fields, const Transport& transport) {
    ControlMessage message{std::move(fields)};
    const QString type = message.type();
    if (type == ControlMessageType::authChallenge) {
        diagnose(QStringLiteral("auth_challenge"));
        handshake(message.fields, transport);
        return;
    }
    if (type == ControlMessageType::toolRequest && !m_acceptsPeerTools) {
        refuseToolRequest(message.fields);
        return;
    }
    if (type == ControlMessageType::hostListResult || type == ControlMessageType::sessionListResult) {
        diagnose(type);
    } else if (type == ControlMessageType::error) {
        diagnose(
            QStringLiteral("server_rejected"),
            {{QStringLiteral("cause"), ConnectionDiagnostics::failureCategory(
                                           message.string(QStringLiteral("message")).value_or(QString()))}});
    }
    emitControl(std::move(message));
}

void VantraloomClient::refuseToolRequest(const MessagePackValue::Map& request) {
    const MessagePackValue idValue = request.value(QStringLiteral("id"));
    const QString* id = idValue.asString();
    if (!id) {
        return;
    }
    QByteArray frame;
    try {
        frame = FrameCodec::control({{typeKey, string(ControlMessageType::toolResponse)},
                                     {QStringLiteral("id"), string(*id)},
                                     {QStringLiteral("ok"), MessagePackValue::fromBool(false)},
                                     {QStringLiteral("error"), string(toolRefusal)}});
    } catch (const Error&) {
        return;
    }
    send(frame);
}

// MARK: - Handshake

void VantraloomClient::handshake(const MessagePackValue::Map& challenge, const Transport& transport) {
    const MessagePackValue requiredValue = challenge.value(QStringLiteral("required"));
    const bool* required = requiredValue.asBool();
    if (required && *required && m_settings.secret.isEmpty()) {
        fail(QStringLiteral("This relay requires its shared password"));
        return;
    }
    const MessagePackValue nonceValue = challenge.value(QStringLiteral("nonce"));
    const QString* nonce = nonceValue.asString();
    if (!nonce || nonce->isEmpty()) {
        fail(QStringLiteral("Relay sent an invalid authentication challenge"));
        return;
    }
    // Never waits for hostnamed: while the name is still being read, the hello carries the
    // machine's host name.
    const QString computerName = HostInformation::localizedNameNow();
    QByteArray response;
    QByteArray hello;
    try {
        response = FrameCodec::control(
            {{typeKey, string(ControlMessageType::authResponse)},
             {QStringLiteral("mac"), string(HMACHelper::sha256Hex(m_settings.secret, *nonce))}});
        hello =
            FrameCodec::control({{typeKey, string(ControlMessageType::hello)},
                                 {QStringLiteral("role"), string(QStringLiteral("client"))},
                                 {QStringLiteral("hostId"), string(m_settings.hostID.trimmed())},
                                 {QStringLiteral("name"),
                                  string(QStringLiteral("Darwin ") +
                                         (computerName.isEmpty() ? QStringLiteral("client") : computerName))},
                                 {QStringLiteral("wantsHosts"), MessagePackValue::fromBool(true)},
                                 {QStringLiteral("wantsTopology"), MessagePackValue::fromBool(true)},
                                 {QStringLiteral("clientInstanceId"), string(clientInstanceId())}});
    } catch (const Error&) {
        fail(QStringLiteral("Could not encode authentication"));
        return;
    }

    // Both frames go out on this transport without the running check of send(): the challenge
    // proves it is open.
    const auto helloSent = [](VantraloomClient* client) {
        client->diagnose(QStringLiteral("hello_sent"));
        client->emitState(ConnectionState::connected());
        client->emitReady();
    };
    const auto responseSent = [hello, helloSent](VantraloomClient* client) {
        client->diagnose(QStringLiteral("auth_response_sent"));
        // A completion runs only while its transport is the current one.
        const Transport socket = client->m_socket;
        socket->send(hello, client->writeCompletion(socket, helloSent));
    };
    transport->send(response, writeCompletion(transport, responseSent));
}

// MARK: - Sending

bool VantraloomClient::sendControl(const MessagePackValue::Map& fields) {
    QByteArray frame;
    try {
        frame = FrameCodec::control(fields);
    } catch (const Error&) {
        return false;
    }
    return send(frame);
}

namespace {

bool isFrameSessionID(qint64 sid) {
    return sid >= 0 && sid <= 0xFFFF;
}

} // namespace

bool VantraloomClient::sendPTYInput(qint64 sid, const QByteArray& data) {
    if (data.isEmpty() || !isFrameSessionID(sid)) {
        return false;
    }
    return send(FrameCodec::ptyInput(sid, data));
}

void VantraloomClient::sendResize(qint64 sid, qint64 cols, qint64 rows) {
    if (!isFrameSessionID(sid)) {
        return;
    }
    send(FrameCodec::resize(sid, qMax<qint64>(cols, 2), qMax<qint64>(rows, 2)));
}

bool VantraloomClient::send(const QByteArray& data) {
    if (!m_socket || m_socket->state() != RelayWebSocket::State::running) {
        return false;
    }
    m_socket->send(data, writeCompletion(m_socket));
    return true;
}

RelayWebSocket::CompletionHandler
VantraloomClient::writeCompletion(const Transport& transport,
                                  std::function<void(VantraloomClient*)> then) const {
    return [life = std::weak_ptr<Life>(m_life), weak = WeakTransport(transport),
            then = std::move(then)](std::optional<PlatformError> error) {
        VantraloomClient* client = current(life, weak);
        if (!client) {
            return;
        }
        if (error) {
            client->fail(*error);
            return;
        }
        if (then) {
            then(client);
        }
    };
}

void VantraloomClient::ping() {
    if (!m_socket) {
        return;
    }
    m_socket->sendPing(writeCompletion(m_socket));
}

void VantraloomClient::setPingInterval(std::chrono::milliseconds interval) {
    m_pingInterval = interval;
    if (m_pingTimer.isActive()) {
        m_pingTimer.start(interval);
    }
}

// MARK: - Ending

void VantraloomClient::disconnect() {
    if (m_socket) {
        diagnose(QStringLiteral("disconnect_requested"));
    }
    m_closedByClient = true;
    m_pingTimer.stop();
    if (const Transport socket = std::exchange(m_socket, nullptr)) {
        socket->cancel(normalClosure);
        retire(socket);
    }
}

void VantraloomClient::fail(const QString& message) {
    if (m_closedByClient || m_failureReported) {
        return;
    }
    m_failureReported = true;
    diagnose(QStringLiteral("failed"),
             {{QStringLiteral("cause"), ConnectionDiagnostics::failureCategory(message)}});
    m_pingTimer.stop();
    if (const Transport socket = std::exchange(m_socket, nullptr)) {
        // Cut at a character boundary, so the far end can read the reason and keeps the code; the
        // whole text still reaches the listener.
        socket->cancel(protocolError,
                       WebSocketProtocol::closeReason(message.toUtf8(), maximumCloseReasonBytes));
        retire(socket);
    }
    emitState(ConnectionState::failed(message));
}

void VantraloomClient::fail(const PlatformError& error) {
    if (m_closedByClient || m_failureReported) {
        return;
    }
    m_transportError = error;
    DiagnosticFields fields{{QStringLiteral("domain"), error.domain()},
                            {QStringLiteral("code"), QString::number(error.code())}};
    const auto* task = dynamic_cast<const RelayWebSocketTask*>(m_socket.get());
    if (const std::optional<qint64> status = task ? task->responseStatus() : std::nullopt) {
        fields.insert(QStringLiteral("httpStatus"), QString::number(*status));
    } else if (const std::optional<qint64> status = DirectSocketError::httpStatus(error)) {
        fields.insert(QStringLiteral("httpStatus"), QString::number(*status));
    }
    if (const std::optional<QString> stage = DirectSocketError::stage(error)) {
        fields.insert(QStringLiteral("stage"), *stage);
    }
    if (const PlatformError* underlying = error.underlying()) {
        fields.insert(QStringLiteral("underlyingDomain"), underlying->domain());
        fields.insert(QStringLiteral("underlyingCode"), QString::number(underlying->code()));
    }
    diagnose(QStringLiteral("transport_failed"), fields);
    fail(error.description());
}

// MARK: - Diagnostics

void VantraloomClient::diagnose(const QString& event, const DiagnosticFields& fields) const {
    m_diagnostics.diagnose(event, fields);
}

// MARK: - Reporting

void VantraloomClient::post(std::function<void(VantraloomClient*, VantraloomClientListener*)> call) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [life = std::weak_ptr<Life>(m_life), call = std::move(call)] {
            const std::shared_ptr<Life> alive = life.lock();
            if (!alive || !alive->client) {
                return;
            }
            VantraloomClient* client = alive->client;
            if (VantraloomClientListener* listener = client->listener()) {
                call(client, listener);
            }
        },
        Qt::QueuedConnection);
}

void VantraloomClient::emitState(ConnectionState state) {
    post([state = std::move(state)](VantraloomClient* client, VantraloomClientListener* listener) {
        listener->client(client, state);
    });
}

void VantraloomClient::emitReady() {
    post([](VantraloomClient* client, VantraloomClientListener* listener) {
        listener->clientIsReady(client);
    });
}

void VantraloomClient::emitControl(ControlMessage message) {
    post([message = std::move(message)](VantraloomClient* client, VantraloomClientListener* listener) {
        listener->client(client, message);
    });
}

void VantraloomClient::emitPTYOutput(QByteArray data, int sid) {
    post([data = std::move(data), sid](VantraloomClient* client, VantraloomClientListener* listener) {
        listener->client(client, data, sid);
    });
}

} // namespace vl
