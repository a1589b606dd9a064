#include "Shared/client/VantraloomClient.h"

#include "Shared/codec/MessagePack.h"
#include "Shared/records/ControlMessageType.h"
#include "Support/ChildTestProcess.h"
#include "Support/HostnamedStandIn.h"
#include "Support/Printers.h"
#include "Support/PrivateBus.h"
#include "Support/RecordingClientListener.h"
#include "Support/ScriptedTcpServer.h"
#include "Support/TestRelayServer.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>
#include <QUuid>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ConnectionState;
using vl::MessagePackValue;
using vl::VantraloomClient;
using vltest::RecordingClientListener;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using Frame = vltest::TestRelayConnection::Frame;
using Kind = vl::ConnectionState::Kind;
using Map = vl::MessagePackValue::Map;

namespace vl {
inline void PrintTo(const ConnectionState& state, std::ostream* out) {
    *out << state.debugDescription().toStdString();
}
} // namespace vl

namespace {

constexpr int deadline = 60000;

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

// Every diagnostic event a client handed to its handler.
struct DiagnosticLog {
    struct Event {
        QString name;
        VantraloomClient::DiagnosticFields fields;
    };
    std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();

    VantraloomClient::DiagnosticHandler handler() const {
        return [events = events](const QString& name, const VantraloomClient::DiagnosticFields& fields) {
            events->push_back({name, fields});
        };
    }
    QStringList names() const {
        QStringList result;
        for (const Event& event : *events) {
            result.append(event.name);
        }
        return result;
    }
    std::optional<Event> first(const QString& name) const {
        for (const Event& event : *events) {
            if (event.name == name) {
                return event;
            }
        }
        return std::nullopt;
    }
};

// The transports a client picks from its profile, each against the test relay.
struct Route {
    const char* name;
    TestRelayServer::Security security;
    ConnectionMode mode;
    QString path;
    // What the peer sees when the client fails: the direct wss transport closes plainly, the others
    // send the protocol-error code, and only the relay transport sends the reason too.
    int failureCloseCode;
    bool sendsReason;
};

void PrintTo(const Route& route, std::ostream* out) {
    *out << route.name;
}

class ClientOverTransport : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        server = std::make_unique<TestRelayServer>(GetParam().security);
        ASSERT_TRUE(server->isListening()) << server->errorText().toStdString();
        server->setSecret(QStringLiteral("correct horse"));
    }

    ConnectionSettings profile() const { return server->profile(GetParam().mode, GetParam().path); }

    std::unique_ptr<VantraloomClient> makeClient(const ConnectionSettings& settings,
                                                 bool acceptsPeerTools = false) {
        auto client =
            std::make_unique<VantraloomClient>(settings, &listener, acceptsPeerTools, log.handler());
        return client;
    }

    // Connects a client with the server's secret and waits until it is ready and the server has
    // its hello.
    std::unique_ptr<VantraloomClient> connectedClient(bool acceptsPeerTools = false) {
        auto client = makeClient(profile(), acceptsPeerTools);
        client->connect();
        peer = server->waitForConnection(deadline);
        EXPECT_NE(peer, nullptr);
        EXPECT_TRUE(listener.waitForReady(deadline)) << listener.timeline().join(u',').toStdString();
        EXPECT_TRUE(peer && peer->waitForHello(deadline));
        return client;
    }

    std::unique_ptr<TestRelayServer> server;
    RecordingClientListener listener;
    DiagnosticLog log;
    TestRelayConnection* peer = nullptr;
};

TEST_P(ClientOverTransport, HandshakeAnswersTheChallengeWithTheHmacAndIntroducesItself) {
    ConnectionSettings settings = profile();
    settings.hostID = QStringLiteral("  host-7\n");
    settings.relayURL = QStringLiteral(" \n") + settings.relayURL + QStringLiteral("\t\n");
    auto client = makeClient(settings);
    client->connect();
    client->connect(); // a transport is set: nothing happens
    peer = server->waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(listener.waitForReady(deadline));
    ASSERT_TRUE(peer->waitForHello(deadline));

    EXPECT_TRUE(peer->isAuthenticated());
    const Map auth = peer->controls(QStringLiteral("auth_response")).value(0);
    EXPECT_EQ(auth.value(QStringLiteral("mac")),
              str(TestRelayServer::expectedMac(server->secret(), peer->nonce())));
    const Map hello = *peer->hello();
    EXPECT_EQ(hello.value(QStringLiteral("role")), str(QStringLiteral("client")));
    EXPECT_EQ(hello.value(QStringLiteral("hostId")), str(QStringLiteral("host-7")));
    EXPECT_TRUE(hello.value(QStringLiteral("name")).asString()->startsWith(QStringLiteral("Darwin ")));
    EXPECT_EQ(hello.value(QStringLiteral("wantsHosts")), MessagePackValue::fromBool(true));
    EXPECT_EQ(hello.value(QStringLiteral("wantsTopology")), MessagePackValue::fromBool(true));
    EXPECT_EQ(hello.value(QStringLiteral("clientInstanceId")), str(VantraloomClient::clientInstanceId()));
    EXPECT_EQ(hello.size(), 7);
    // The auth response and hello are the only frames, in this order.
    EXPECT_EQ(peer->controls().size(), 2);
    EXPECT_EQ(peer->controls().value(0).value(QStringLiteral("t")), str(QStringLiteral("auth_response")));

    EXPECT_EQ(listener.timeline(), QStringList({"connecting", "authenticating", "connected", "ready"}));
    for (const auto& report : listener.reports()) {
        EXPECT_EQ(report.client, client.get());
    }
    const QStringList names = log.names();
    const QStringList handshake{"connection.connect", "connection.websocket_open",
                                "connection.auth_challenge", "connection.auth_response_sent",
                                "connection.hello_sent"};
    QStringList seen;
    for (const QString& name : names) {
        if (handshake.contains(name)) {
            seen.append(name);
        }
    }
    EXPECT_EQ(seen, handshake) << names.join(u',').toStdString();
    EXPECT_EQ(server->connectionCount(), 1);
}

TEST_P(ClientOverTransport, RequestsAreAnsweredFromTheScriptAndPassedOnWithTheirType) {
    server->answer(QStringLiteral("session_list"),
                   {{QStringLiteral("t"), str(QStringLiteral("session_list_result"))},
                    {QStringLiteral("sessions"), MessagePackValue::fromArray({})}});
    server->answer(QStringLiteral("review_repositories"),
                   {{QStringLiteral("t"), str(QStringLiteral("review_repositories_result"))}});
    auto client = connectedClient();

    EXPECT_TRUE(client->sendControl(vl::ControlMessage::sessionListRequest()));
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    EXPECT_TRUE(client->sendControl({{QStringLiteral("t"), str(QStringLiteral("review_repositories"))},
                                     {QStringLiteral("requestId"), str(requestId)}}));
    ASSERT_TRUE(listener.waitForControl(QStringLiteral("review_repositories_result"), deadline));
    ASSERT_EQ(listener.controls(QStringLiteral("session_list_result")).size(), 1);
    EXPECT_EQ(listener.controls(QStringLiteral("review_repositories_result"))
                  .value(0)
                  .string(QStringLiteral("requestId")),
              requestId);
    EXPECT_TRUE(log.first(QStringLiteral("connection.session_list_result")));

    // A server "error" reaches the listener; its words give the cause of the diagnostic.
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("error"))},
                       {QStringLiteral("message"), str(QStringLiteral("Host offline"))}});
    ASSERT_TRUE(listener.waitForControl(QStringLiteral("error"), deadline));
    ASSERT_TRUE(log.first(QStringLiteral("connection.server_rejected")));
    EXPECT_EQ(log.first(QStringLiteral("connection.server_rejected"))->fields.value(QStringLiteral("cause")),
              QStringLiteral("host"));
}

TEST_P(ClientOverTransport, WrongSecretIsRefusedByTheServerAndReportedOnce) {
    ConnectionSettings settings = profile();
    settings.secret = QStringLiteral("wrong horse");
    auto client = makeClient(settings);
    client->connect();
    peer = server->waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(listener.waitForState(Kind::disconnected, deadline))
        << listener.timeline().join(u',').toStdString();

    EXPECT_FALSE(peer->isAuthenticated());
    // The hello went out before the refusal came back; the server never acted on it.
    const QStringList timeline = listener.timeline();
    EXPECT_EQ(timeline.filter(QStringLiteral("ctl:error")).size(), 1);
    EXPECT_EQ(listener.controls(QStringLiteral("error")).value(0).string(QStringLiteral("message")),
              QStringLiteral("authentication failed"));
    EXPECT_EQ(timeline.last(), QStringLiteral("disconnected"));
    EXPECT_EQ(listener.states().count(ConnectionState::disconnected()), 1);
    ASSERT_TRUE(log.first(QStringLiteral("connection.server_rejected")));
    EXPECT_EQ(log.first(QStringLiteral("connection.server_rejected"))->fields.value(QStringLiteral("cause")),
              QStringLiteral("authentication"));
    ASSERT_TRUE(log.first(QStringLiteral("connection.websocket_closed")));
    EXPECT_EQ(
        log.first(QStringLiteral("connection.websocket_closed"))->fields.value(QStringLiteral("closeCode")),
        QStringLiteral("1008"));

    // The connection is over: nothing more is accepted for sending.
    EXPECT_FALSE(client->sendControl(vl::ControlMessage::sessionListRequest()));
    const size_t reports = listener.reports().size();
    QTest::qWait(50);
    EXPECT_EQ(listener.reports().size(), reports);
}

// Each misbehaving peer ends the connection with the client's own text, once, and the client asks
// the peer to close with a protocol error.
TEST_P(ClientOverTransport, MisbehavingPeerFailsTheConnectionWithItsText) {
    struct Case {
        const char* name;
        std::function<void(TestRelayServer&)> setUp;
        std::function<void(TestRelayConnection&)> misbehave; // after the handshake, when given
        QString secret;
        QString expected;
    };
    const Map noNonce{{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))}};
    const Map emptyNonce{{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
                         {QStringLiteral("nonce"), str(QString())}};
    const Map numberNonce{{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
                          {QStringLiteral("nonce"), MessagePackValue::fromInt(42)}};
    const Map requiredWithoutNonce{{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
                                   {QStringLiteral("required"), MessagePackValue::fromBool(true)}};
    const std::vector<Case> cases{
        {"required challenge, empty secret",
         [](TestRelayServer&) {},
         {},
         QString(),
         QStringLiteral("This relay requires its shared password")},
        // The password is checked before the nonce is looked at.
        {"required challenge without nonce, empty secret",
         [&](TestRelayServer& s) { s.setChallenge(requiredWithoutNonce); },
         {},
         QString(),
         QStringLiteral("This relay requires its shared password")},
        {"challenge without nonce",
         [&](TestRelayServer& s) { s.setChallenge(noNonce); },
         {},
         QStringLiteral("correct horse"),
         QStringLiteral("Relay sent an invalid authentication challenge")},
        {"empty nonce",
         [&](TestRelayServer& s) { s.setChallenge(emptyNonce); },
         {},
         QStringLiteral("correct horse"),
         QStringLiteral("Relay sent an invalid authentication challenge")},
        {"nonce that is no string",
         [&](TestRelayServer& s) { s.setChallenge(numberNonce); },
         {},
         QStringLiteral("correct horse"),
         QStringLiteral("Relay sent an invalid authentication challenge")},
        {"text message", [](TestRelayServer&) {},
         [](TestRelayConnection& c) { c.sendText(QStringLiteral("hi")); }, QStringLiteral("correct horse"),
         QStringLiteral("Relay sent a text frame")},
        {"unknown frame type", [](TestRelayServer&) {},
         [](TestRelayConnection& c) { c.sendBinary(QByteArray("\x07xyz", 4)); },
         QStringLiteral("correct horse"), QStringLiteral("Protocol error: Unknown Vantraloom frame type 7")},
        {"empty message", [](TestRelayServer&) {}, [](TestRelayConnection& c) { c.sendBinary(QByteArray()); },
         QStringLiteral("correct horse"), QStringLiteral("Protocol error: Empty Vantraloom frame")},
        {"control map with trailing bytes", [](TestRelayServer&) {},
         [](TestRelayConnection& c) { c.sendBinary(QByteArray("\x00\x81\xa1t\xa1x\x00", 7)); },
         QStringLiteral("correct horse"),
         QStringLiteral("Protocol error: MessagePack contains trailing bytes")},
        {"control map without type", [](TestRelayServer&) {},
         [](TestRelayConnection& c) { c.sendBinary(QByteArray("\x00\x80", 2)); },
         QStringLiteral("correct horse"), QStringLiteral("Protocol error: Control frame has no type")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        listener.clear();
        server->setSecret(QStringLiteral("correct horse"));
        c.setUp(*server);
        ConnectionSettings settings = profile();
        settings.secret = c.secret;
        auto client = makeClient(settings);
        client->connect();
        peer = server->waitForConnection(deadline);
        ASSERT_NE(peer, nullptr);
        if (c.misbehave) {
            ASSERT_TRUE(listener.waitForReady(deadline));
            // A message before the bad one stays delivered.
            peer->sendPTYOutput(3, "before");
            c.misbehave(*peer);
        }
        ASSERT_TRUE(listener.waitForState(Kind::failed, deadline))
            << listener.timeline().join(u',').toStdString();
        EXPECT_EQ(listener.lastState(), ConnectionState::failed(c.expected));
        if (c.misbehave) {
            EXPECT_TRUE(listener.timeline().contains(QStringLiteral("pty:3")));
        } else {
            EXPECT_TRUE(peer->controls(QStringLiteral("auth_response")).isEmpty());
        }
        ASSERT_TRUE(peer->waitForDisconnected(deadline));
        EXPECT_EQ(peer->clientCloseCode(), GetParam().failureCloseCode);
        if (GetParam().sendsReason) {
            EXPECT_EQ(peer->clientCloseReason(), c.expected);
        }
        EXPECT_EQ(listener.states().size(), c.misbehave ? 4 : 3)
            << listener.timeline().join(u',').toStdString();
        EXPECT_FALSE(client->transportError());
    }
}

TEST_P(ClientOverTransport, ChallengeThatDoesNotRequireThePasswordIsAnsweredWithAnEmptyMac) {
    // "required" that is not a boolean counts as false.
    for (const std::optional<MessagePackValue>& required :
         {std::optional(MessagePackValue::fromBool(false)), std::optional(str(QStringLiteral("yes"))),
          std::optional<MessagePackValue>()}) {
        SetUp();
        listener.clear();
        server->setSecret(QString());
        Map challenge{{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
                      {QStringLiteral("nonce"), str(QStringLiteral("n-1"))}};
        if (required) {
            challenge.insert(QStringLiteral("required"), *required);
        }
        server->setChallenge(challenge);
        auto client = connectedClient();
        EXPECT_TRUE(peer->isAuthenticated());
        EXPECT_EQ(peer->controls(QStringLiteral("auth_response")).value(0).value(QStringLiteral("mac")),
                  str(QString()));
        EXPECT_EQ(listener.timeline(), QStringList({"connecting", "authenticating", "connected", "ready"}));
    }
}

TEST_P(ClientOverTransport, SecondChallengeIsAnsweredAgain) {
    auto client = connectedClient();
    peer->sendChallenge({{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
                         {QStringLiteral("nonce"), str(QStringLiteral("again"))}});
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("hello"), 2, deadline));
    EXPECT_EQ(peer->controls(QStringLiteral("auth_response")).value(1).value(QStringLiteral("mac")),
              str(TestRelayServer::expectedMac(server->secret(), QStringLiteral("again"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.readyCount() == 2; }, deadline));
    EXPECT_EQ(listener.timeline(),
              QStringList({"connecting", "authenticating", "connected", "ready", "connected", "ready"}));
}

TEST_P(ClientOverTransport, ToolRequestsAreRefusedUnlessTheClientIsAPeerLink) {
    auto client = connectedClient();
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("tool_request"))},
                       {QStringLiteral("id"), str(QStringLiteral("r1"))},
                       {QStringLiteral("op"), str(QStringLiteral("fs.read"))}});
    // Without a string id there is no one to answer: dropped.
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("tool_request"))},
                       {QStringLiteral("id"), MessagePackValue::fromInt(7)}});
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("marker"))}});
    const std::optional<Map> response = peer->waitForControl(QStringLiteral("tool_response"), 1, deadline);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, (Map{{QStringLiteral("t"), str(QStringLiteral("tool_response"))},
                              {QStringLiteral("id"), str(QStringLiteral("r1"))},
                              {QStringLiteral("ok"), MessagePackValue::fromBool(false)},
                              {QStringLiteral("error"),
                               str(QStringLiteral("This viewer does not expose Peer tools; "
                                                  "use a registered Mac App or CLI executor"))}}));
    ASSERT_TRUE(listener.waitForControl(QStringLiteral("marker"), deadline));
    EXPECT_TRUE(listener.controls(QStringLiteral("tool_request")).isEmpty());
    EXPECT_EQ(peer->controls(QStringLiteral("tool_response")).size(), 1);

    // A peer link gets the requests and answers them itself.
    client->disconnect();
    listener.clear();
    auto link = connectedClient(true);
    peer->sendControl({{QStringLiteral("t"), str(QStringLiteral("tool_request"))},
                       {QStringLiteral("id"), str(QStringLiteral("r2"))}});
    ASSERT_TRUE(listener.waitForControl(QStringLiteral("tool_request"), deadline));
    EXPECT_EQ(listener.controls(QStringLiteral("tool_request")).value(0).string(QStringLiteral("id")),
              QStringLiteral("r2"));
    EXPECT_TRUE(peer->controls(QStringLiteral("tool_response")).isEmpty());
}

TEST_P(ClientOverTransport, PtyFramesBothWaysKeepTheirSessionIds) {
    auto client = connectedClient();

    const QByteArray output("\x1b[31mred\x00\xff", 10);
    peer->sendPTYOutput(65535, output);
    peer->sendPTYOutput(0, QByteArray());
    ASSERT_TRUE(listener.waitForReports(6, deadline));
    EXPECT_EQ(listener.reports()[4].sid, 65535);
    EXPECT_EQ(listener.reports()[4].data, output);
    EXPECT_EQ(listener.reports()[5].sid, 0);
    EXPECT_TRUE(listener.reports()[5].data.isEmpty());

    EXPECT_TRUE(client->sendPTYInput(65535, "ls\r"));
    EXPECT_TRUE(client->sendPTYInput(0, "x"));
    // An id a frame cannot carry would reach another session: refused. Empty input: refused.
    EXPECT_FALSE(client->sendPTYInput(65536, "rm -rf ~\r"));
    EXPECT_FALSE(client->sendPTYInput(-1, "x"));
    EXPECT_FALSE(client->sendPTYInput(7, QByteArray()));
    client->sendResize(70000, 80, 24);
    client->sendResize(9, 0, 1);
    client->sendResize(9, 100000, 40);
    EXPECT_TRUE(client->sendControl({{QStringLiteral("t"), str(QStringLiteral("marker"))}}));
    ASSERT_TRUE(peer->waitForControl(QStringLiteral("marker"), 1, deadline));

    QList<QString> frames;
    for (const Frame& frame : peer->received()) {
        switch (frame.kind) {
        case Frame::Kind::ptyInput:
            frames.append(
                QStringLiteral("in %1 %2").arg(frame.sid).arg(QString::fromLatin1(frame.data.toHex())));
            break;
        case Frame::Kind::resize:
            frames.append(QStringLiteral("resize %1 %2x%3").arg(frame.sid).arg(frame.cols).arg(frame.rows));
            break;
        case Frame::Kind::control:
            frames.append(frame.type());
            break;
        default:
            frames.append(QStringLiteral("other"));
            break;
        }
    }
    EXPECT_EQ(frames, QStringList({"auth_response", "hello", "in 65535 6c730d", "in 0 78", "resize 9 2x2",
                                   "resize 9 65535x40", "marker"}));
}

TEST_P(ClientOverTransport, PeerCloseIsReportedAsDisconnected) {
    auto client = connectedClient();
    peer->close(4001, QStringLiteral("bye"));
    ASSERT_TRUE(listener.waitForState(Kind::disconnected, deadline));
    EXPECT_EQ(listener.timeline().last(), QStringLiteral("disconnected"));
    ASSERT_TRUE(log.first(QStringLiteral("connection.websocket_closed")));
    EXPECT_EQ(
        log.first(QStringLiteral("connection.websocket_closed"))->fields.value(QStringLiteral("closeCode")),
        QStringLiteral("4001"));
    EXPECT_FALSE(client->sendControl(vl::ControlMessage::sessionListRequest()));
    EXPECT_FALSE(log.first(QStringLiteral("connection.failed")));
}

TEST_P(ClientOverTransport, NothingIsReportedAfterDisconnect) {
    auto client = connectedClient();
    const size_t reports = listener.reports().size();
    // Output already on its way reaches no one. (Its arrival at a closed socket may reset the
    // connection before the close frame is read, so the close code is checked elsewhere.)
    peer->sendPTYOutput(1, "late");
    client->disconnect();
    ASSERT_TRUE(peer->waitForDisconnected(deadline));
    QTest::qWait(100);
    EXPECT_EQ(listener.reports().size(), reports) << listener.timeline().join(u',').toStdString();
    EXPECT_TRUE(log.first(QStringLiteral("connection.disconnect_requested")));
    EXPECT_FALSE(client->sendPTYInput(1, "x"));
    client->disconnect(); // again: harmless
    EXPECT_FALSE(client->transportError());
}

TEST_P(ClientOverTransport, LateCallbacksOfAReplacedTransportAreIgnored) {
    auto client = connectedClient();
    TestRelayConnection* first = peer;
    listener.clear();
    // The old transport still delivers its cancelled receive after the new one is current.
    client->disconnect();
    client->connect();
    TestRelayConnection* second = server->waitForConnection(deadline);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(listener.waitForReady(deadline)) << listener.timeline().join(u',').toStdString();
    ASSERT_TRUE(first->waitForDisconnected(deadline));
    EXPECT_EQ(first->clientCloseCode(), 1000);
    QTest::qWait(50);
    EXPECT_EQ(listener.timeline(), QStringList({"connecting", "authenticating", "connected", "ready"}));
    EXPECT_TRUE(client->sendControl({{QStringLiteral("t"), str(QStringLiteral("marker"))}}));
    EXPECT_TRUE(second->waitForControl(QStringLiteral("marker"), 1, deadline));
}

// An owner deletes its client from inside one of its reports and, still inside it, runs the event
// loop (as a modal dialog does). The reports and transport callbacks queued for the client meanwhile
// find it gone, and the connection is closed normally.
TEST_P(ClientOverTransport, ClientDeletedInsideItsOwnReportHearsNothingMore) {
    struct DeletingOwner : RecordingClientListener {
        std::unique_ptr<VantraloomClient> owned;
        TestRelayServer* server = nullptr;
        bool closedWhileInside = false;

        void client(VantraloomClient* client, const ConnectionState& state) override {
            RecordingClientListener::client(client, state);
            if (state == ConnectionState::connected() && owned) {
                owned.reset();
                // "ready" is already queued behind this report.
                closedWhileInside = server->connection(0)->waitForDisconnected(deadline);
            }
        }
    } owner;
    owner.server = server.get();
    owner.owned = std::make_unique<VantraloomClient>(profile(), &owner, false, log.handler());
    owner.owned->connect();
    ASSERT_TRUE(owner.waitForState(Kind::connected, deadline)) << owner.timeline().join(u',').toStdString();

    EXPECT_TRUE(owner.closedWhileInside);
    EXPECT_EQ(server->connection(0)->clientCloseCode(), 1000);
    EXPECT_EQ(owner.timeline(), QStringList({"connecting", "authenticating", "connected"}));
}

TEST_P(ClientOverTransport, SendAcceptedBeforeTheSocketIsOpenFailsTheConnection) {
    auto client = makeClient(profile());
    EXPECT_FALSE(client->sendControl(vl::ControlMessage::sessionListRequest())); // no transport
    client->connect();
    EXPECT_TRUE(client->sendControl(vl::ControlMessage::sessionListRequest()));
    if (GetParam().mode == ConnectionMode::relay) {
        // The relay transport holds what is sent before its open and sends it once open.
        peer = server->waitForConnection(deadline);
        ASSERT_NE(peer, nullptr);
        EXPECT_TRUE(peer->waitForControl(QStringLiteral("session_list"), 1, deadline));
        EXPECT_FALSE(listener.waitForState(Kind::failed, 0));
        return;
    }
    ASSERT_TRUE(listener.waitForState(Kind::failed, deadline))
        << listener.timeline().join(u',').toStdString();
    ASSERT_TRUE(client->transportError());
    EXPECT_EQ(listener.lastState(), ConnectionState::failed(client->transportError()->description()));
    ASSERT_TRUE(log.first(QStringLiteral("connection.transport_failed")));
    EXPECT_EQ(
        log.first(QStringLiteral("connection.transport_failed"))->fields.value(QStringLiteral("domain")),
        client->transportError()->domain());
}

const QString hostedRoom = QStringLiteral("/r/") + QString(64, u'c');
const Route directWs{
    "direct_ws", TestRelayServer::Security::plain, ConnectionMode::direct, QStringLiteral("/"), 1002, false};
const Route directWss{
    "direct_wss", TestRelayServer::Security::tls, ConnectionMode::direct, QStringLiteral("/"), 1000, false};
const Route relayWs{
    "relay_ws", TestRelayServer::Security::plain, ConnectionMode::relay, QStringLiteral("/relay"), 1002,
    true};
const Route relayWssRoom{
    "relay_wss_room", TestRelayServer::Security::tls, ConnectionMode::relay, hostedRoom, 1002, true};

INSTANTIATE_TEST_SUITE_P(Transports, ClientOverTransport,
                         ::testing::Values(directWs, directWss, relayWs, relayWssRoom),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return std::string(info.param.name);
                         });

// MARK: - TLS and the relay request

TEST(ClientOverTls, RoomKeyTravelsOnlyToAHostedRoomOverWss) {
    TestRelayServer tls(TestRelayServer::Security::tls);
    TestRelayServer plain(TestRelayServer::Security::plain);
    ASSERT_TRUE(tls.isListening() && plain.isListening());
    for (TestRelayServer* server : {&tls, &plain}) {
        server->setSecret(QStringLiteral("room secret"));
    }
    struct Case {
        const char* name;
        TestRelayServer* server;
        ConnectionMode mode;
        QString path;
        QString secret;
        std::optional<QByteArray> header;
    };
    const std::vector<Case> cases{
        {"hosted room", &tls, ConnectionMode::relay, hostedRoom, QStringLiteral("room secret"),
         "room secret"},
        {"hosted room without secret", &tls, ConnectionMode::relay, hostedRoom, QString(), std::nullopt},
        {"wss relay that is no room", &tls, ConnectionMode::relay, QStringLiteral("/relay"),
         QStringLiteral("room secret"), std::nullopt},
        {"room path over ws", &plain, ConnectionMode::relay, hostedRoom, QStringLiteral("room secret"),
         std::nullopt},
        {"direct wss Host", &tls, ConnectionMode::direct, hostedRoom, QStringLiteral("room secret"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.server->setSecret(c.secret);
        RecordingClientListener listener;
        ConnectionSettings settings = c.server->profile(c.mode, c.path);
        VantraloomClient client(settings, &listener);
        client.connect();
        TestRelayConnection* peer = c.server->waitForConnection(deadline);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE(peer->waitForHello(deadline));
        EXPECT_EQ(peer->path(), c.path);
        EXPECT_EQ(peer->header("X-Vantraloom-Room-Key"), c.header);
        // Whatever the header, the secret is proven by the HMAC.
        EXPECT_TRUE(peer->isAuthenticated());
        client.disconnect();
    }
}

TEST(ClientOverTls, CertificateIsTrustedOnlyThroughTheRightPin) {
    TestRelayServer server(TestRelayServer::Security::tls);
    ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
    const QString right = server.certificate().sha256Hex();
    struct Case {
        const char* name;
        ConnectionMode mode;
        QString pin;
        bool connects;
        std::optional<QString> failure; // the text when it is not the transport error's own
    };
    const std::vector<Case> cases{
        {"relay, right pin in upper case with separators",
         ConnectionMode::relay,
         right.toUpper().replace(QRegularExpression(QStringLiteral("(..)")), QStringLiteral("\\1:")),
         true,
         {}},
        {"relay, 63 digits", ConnectionMode::relay, right.left(63), false,
         QStringLiteral("TLS fingerprint mismatch")},
        {"relay, other certificate", ConnectionMode::relay, QString(64, u'0'), false,
         QStringLiteral("TLS fingerprint mismatch")},
        {"relay, no pin: the system does not trust it", ConnectionMode::relay, QString(), false,
         std::nullopt},
        {"direct, right pin", ConnectionMode::direct, right, true, {}},
        {"direct, other certificate", ConnectionMode::direct, QString(64, u'0'), false, std::nullopt},
        {"direct, no pin: the system does not trust it", ConnectionMode::direct, QString(), false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClientListener listener;
        DiagnosticLog log;
        ConnectionSettings settings = server.profile(c.mode, hostedRoom);
        settings.tlsFingerprint = c.pin;
        VantraloomClient client(settings, &listener, false, log.handler());
        client.connect();
        if (c.connects) {
            ASSERT_TRUE(listener.waitForReady(deadline)) << listener.timeline().join(u',').toStdString();
            client.disconnect();
            continue;
        }
        ASSERT_TRUE(listener.waitForState(Kind::failed, deadline))
            << listener.timeline().join(u',').toStdString();
        EXPECT_EQ(listener.states().size(), 2) << listener.timeline().join(u',').toStdString();
        if (c.failure) {
            EXPECT_EQ(listener.lastState(), ConnectionState::failed(*c.failure));
            EXPECT_FALSE(client.transportError());
            EXPECT_EQ(log.first(QStringLiteral("connection.failed"))->fields.value(QStringLiteral("cause")),
                      QStringLiteral("tls_pin"));
        } else {
            ASSERT_TRUE(client.transportError());
            EXPECT_EQ(listener.lastState(), ConnectionState::failed(client.transportError()->description()));
        }
    }
    // No request, and so no room key, ever reached the server from a refused certificate.
    for (int i = 0; i < server.connectionCount(); ++i) {
        EXPECT_TRUE(server.connection(i)->hello().has_value());
    }
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST(ClientOverTls, RelayTransportReportsItsMetrics) {
    TestRelayServer server(TestRelayServer::Security::tls);
    ASSERT_TRUE(server.isListening());
    RecordingClientListener listener;
    DiagnosticLog log;
    VantraloomClient client(server.profile(ConnectionMode::relay), &listener, false, log.handler());
    client.connect();
    ASSERT_TRUE(listener.waitForReady(deadline));
    const auto metrics = log.first(QStringLiteral("connection.transport_metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->fields.value(QStringLiteral("proxy")), QStringLiteral("false"));
    EXPECT_EQ(metrics->fields.value(QStringLiteral("httpStatus")), QStringLiteral("101"));
    EXPECT_EQ(metrics->fields.value(QStringLiteral("transport")), QStringLiteral("urlsession"));
    EXPECT_EQ(metrics->fields.value(QStringLiteral("mode")), QStringLiteral("relay"));
}

// MARK: - Without a server

class ClientAlone : public ::testing::Test {
protected:
    RecordingClientListener listener;
    DiagnosticLog log;
};

TEST_F(ClientAlone, UnusableUrlsFailRightAfterConnecting) {
    struct Case {
        QString url;
        std::optional<ConnectionMode> mode;
        QString expected;
    };
    const std::vector<Case> cases{
        {QStringLiteral("ws://10.0.0.5:8001/a b"), ConnectionMode::direct,
         QStringLiteral("Invalid relay URL")},
        {QStringLiteral("   "), ConnectionMode::relay, QStringLiteral("Invalid relay URL")},
        {QStringLiteral("http://10.0.0.5:8001"), ConnectionMode::direct,
         QStringLiteral("Invalid direct URL")},
        {QStringLiteral("ws:/no-host"), ConnectionMode::direct, QStringLiteral("Invalid direct URL")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        listener.clear();
        VantraloomClient client(ConnectionSettings(QUuid::createUuid(), c.url, {}, {}, {}, {}, c.mode),
                                &listener, false, log.handler());
        client.connect();
        // Reports are never delivered from inside the call.
        EXPECT_TRUE(listener.reports().empty());
        ASSERT_TRUE(listener.waitForState(Kind::failed, deadline));
        EXPECT_EQ(listener.states(), QList<ConnectionState>({ConnectionState::connecting(),
                                                             ConnectionState::failed(c.expected)}));
        EXPECT_EQ(log.first(QStringLiteral("connection.failed"))->fields.value(QStringLiteral("cause")),
                  QStringLiteral("transport"));
    }
}

TEST_F(ClientAlone, ReportsGoToTheListenerSetWhenTheyRunAndNowhereOnceEitherIsGone) {
    const ConnectionSettings settings(QUuid::createUuid(), QStringLiteral("http://10.0.0.5"), {}, {}, {}, {},
                                      ConnectionMode::direct);
    RecordingClientListener replacement;
    {
        VantraloomClient client(settings, &listener);
        client.connect();
        client.setListener(&replacement);
        ASSERT_TRUE(replacement.waitForState(Kind::failed, deadline));
        EXPECT_TRUE(listener.reports().empty());
        EXPECT_EQ(client.listener(), &replacement);
    }
    {
        auto gone = std::make_unique<RecordingClientListener>();
        VantraloomClient client(settings, gone.get());
        client.connect();
        gone.reset();
        EXPECT_EQ(client.listener(), nullptr);
        QTest::qWait(50); // the queued reports run and find no listener
    }
    {
        auto client = std::make_unique<VantraloomClient>(settings, &listener);
        client->connect();
        client.reset();
        QTest::qWait(50); // the queued reports run and find no client
        EXPECT_TRUE(listener.reports().empty());
    }
}

TEST_F(ClientAlone, DiagnosticsCarryTheBaseFieldsAndTheHandlerOfItsBirth) {
    const ConnectionSettings settings(QUuid::createUuid(), QStringLiteral("ws://10.0.0.5:8001"), {},
                                      QStringLiteral("pw"), {}, {}, ConnectionMode::direct);
    auto before = std::make_unique<VantraloomClient>(settings, &listener);
    VantraloomClient::setDiagnosticHandler(log.handler());
    auto after = std::make_unique<VantraloomClient>(settings, &listener);
    VantraloomClient::setDiagnosticHandler(nullptr);

    before->disconnect();
    before->sendResize(1, 80, 24);
    before->connect();
    before->disconnect();
    EXPECT_TRUE(log.events->empty()); // made before the handler was installed: silent for life

    after->connect();
    after->disconnect();
    ASSERT_EQ(log.names(), QStringList({"connection.connect", "connection.disconnect_requested"}));
    const auto fields = log.events->front().fields;
    EXPECT_EQ(fields.value(QStringLiteral("attempt")), after->diagnosticID());
    EXPECT_EQ(fields.value(QStringLiteral("endpoint")), QStringLiteral("ws://10.0.0.5:8001"));
    EXPECT_EQ(fields.value(QStringLiteral("mode")), QStringLiteral("direct"));
    EXPECT_EQ(fields.value(QStringLiteral("transport")), QStringLiteral("socket"));
    EXPECT_EQ(fields.value(QStringLiteral("passwordConfigured")), QStringLiteral("true"));
    EXPECT_NE(before->diagnosticID(), after->diagnosticID());
    for (const auto& event : *log.events) {
        for (const QString& value : event.fields) {
            EXPECT_FALSE(value.contains(QStringLiteral("pw")));
        }
    }
    // Each connect() said "connecting"; disconnect() said nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.states().size() == 2; }, deadline));
    QTest::qWait(20);
    EXPECT_EQ(listener.states(), QList<ConnectionState>(2, ConnectionState::connecting()));
}

// MARK: - Keep-alive, against a raw server that shows every ping

namespace {

// Performs the server side of the handshake on a raw connection: challenge without password, then
// reads the client's auth response and hello.
bool rawHandshake(vltest::ScriptedConnection& connection) {
    vl::MessagePack::Encoder encoder(QByteArray(1, char(0x00)));
    encoder.writeMap({{QStringLiteral("t"), str(QStringLiteral("auth_challenge"))},
                      {QStringLiteral("nonce"), str(QStringLiteral("n"))}});
    connection.write(vltest::ScriptedTcpServer::frame(0x82, std::move(encoder).output()));
    for (int i = 0; i < 2; ++i) {
        const auto frame = connection.readFrame();
        if (!frame || frame->opcode != 0x2) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(ClientKeepAlive, PingsAtItsIntervalAndFailsWhenAPongNeverComes) {
    vltest::ScriptedTcpServer server;
    RecordingClientListener listener;
    VantraloomClient client(
        ConnectionSettings(QUuid::createUuid(), server.url(), {}, {}, {}, {}, ConnectionMode::direct),
        &listener);
    client.connect();
    vltest::ScriptedConnection* connection = server.nextUpgradedConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(rawHandshake(*connection));
    ASSERT_TRUE(listener.waitForReady(deadline));
    // Shortened once open: a ping before the socket is open would fail the connection.
    client.setPingInterval(100ms);

    // Answered pings keep the connection.
    for (int i = 0; i < 3; ++i) {
        const auto ping = connection->readFrame(deadline);
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->opcode, 0x9);
        connection->write(vltest::ScriptedTcpServer::frame(0x8A, ping->payload));
    }
    EXPECT_EQ(listener.states().size(), 3);
    // Unanswered ones end it once the transport's pong deadline passes.
    ASSERT_TRUE(listener.waitForState(Kind::failed, 30000));
    ASSERT_TRUE(client.transportError());
    EXPECT_TRUE(client.transportError()->isURLError(vl::PlatformError::timedOut));
    EXPECT_EQ(listener.lastState(), ConnectionState::failed(client.transportError()->description()));
}

TEST(ClientKeepAlive, ARelaySlowerToOpenThanThePingIntervalStillConnects) {
    vltest::ScriptedTcpServer server;
    RecordingClientListener listener;
    VantraloomClient client(ConnectionSettings(QUuid::createUuid(), server.url(QStringLiteral("/r/slow")), {},
                                               {}, {}, {}, ConnectionMode::relay),
                            &listener);
    client.setPingInterval(50ms);
    client.connect();
    vltest::ScriptedConnection* connection = server.nextConnection();
    ASSERT_NE(connection, nullptr);
    const QByteArray head = connection->readHead(deadline);
    ASSERT_FALSE(head.isEmpty());
    // Several ping intervals pass before the relay answers the upgrade.
    QTest::qWait(300);
    EXPECT_FALSE(listener.waitForState(Kind::failed, 0));
    connection->acceptUpgrade(head);
    ASSERT_TRUE(listener.waitForState(Kind::authenticating, deadline));
    // The pings held meanwhile go out once it is open.
    const auto ping = connection->readFrame(deadline);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, 0x9);
    EXPECT_FALSE(listener.waitForState(Kind::failed, 0));
}

} // namespace

// MARK: - The computer's name in the hello

// Runs as a child of the next test, whose system bus has the stand-in as its only hostnamed.
TEST(ClientHelloBesideASlowHostnamed, NameIsReadOnceAndNeverWaitedFor) {
    if (!vltest::isChild(QStringLiteral("slow-hostnamed"))) {
        GTEST_SKIP()
            << "runs only as the child process of ClientHello.ComputerNameIsReadOnceOffTheMainThread";
    }
    vltest::HostnamedStandIn hostnamed(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    ASSERT_TRUE(hostnamed.registered);
    TestRelayServer server;
    ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
    const auto helloName = [&]() -> std::optional<QString> {
        RecordingClientListener listener;
        VantraloomClient client(server.profile(ConnectionMode::direct), &listener);
        client.connect();
        TestRelayConnection* peer = server.waitForConnection(deadline);
        if (!peer || !peer->waitForHello(deadline)) {
            return {};
        }
        const MessagePackValue name = peer->hello()->value(QStringLiteral("name"));
        return name.asString() ? std::optional(*name.asString()) : std::nullopt;
    };

    // While hostnamed holds its answer, the handshake goes ahead with the machine's host name.
    const QString hostName = QSysInfo::machineHostName().trimmed();
    hostnamed.expectUsesNeverWait(
        helloName, QStringLiteral("Darwin ") + (hostName.isEmpty() ? QStringLiteral("client") : hostName),
        QStringLiteral("Darwin Stand-in Laptop"));
}

TEST(ClientHello, ComputerNameIsReadOnceOffTheMainThread) {
    const auto child = vltest::runChildTest(
        QStringLiteral("ClientHelloBesideASlowHostnamed.NameIsReadOnceAndNeverWaitedFor"),
        QStringLiteral("slow-hostnamed"),
        {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), vltest::busWithoutServicesAddress()}});
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// The test relay itself: what later tests rely on when they assert on the opening request.
TEST(TestRelayServerSelf, ServesWssAndRecordsTheOpeningRequest) {
    TestRelayServer server(TestRelayServer::Security::tls);
    ASSERT_TRUE(server.isListening()) << server.errorText().toStdString();
    const QString room = QStringLiteral("/r/") + QString(64, u'a');
    QWebSocket socket;
    QObject::connect(&socket, &QWebSocket::sslErrors, &socket,
                     [&](const QList<QSslError>&) { socket.ignoreSslErrors(); });
    QNetworkRequest request(QUrl(server.url(room)));
    request.setRawHeader("X-Vantraloom-Room-Key", "room secret");
    socket.open(request);
    TestRelayConnection* peer = server.waitForConnection(deadline);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->path(), room);
    EXPECT_EQ(peer->header("x-vantraloom-room-key"), QByteArray("room secret"));
    EXPECT_FALSE(peer->header("Authorization"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, deadline));
}
