#include "Shared/client/ConnectionDiagnostics.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <vector>

using vl::ConnectionDiagnostics;
using vl::ConnectionMode;
using vl::ConnectionSettings;

namespace {

ConnectionSettings profile(const QString& url, std::optional<ConnectionMode> mode = std::nullopt,
                           const QString& secret = {}, const QString& hostID = {}, const QString& pin = {}) {
    return ConnectionSettings(QUuid::createUuid(), url, hostID, secret, pin, QString(), mode);
}

struct Recorded {
    QString event;
    ConnectionDiagnostics::Fields fields;
};

} // namespace

TEST(ConnectionDiagnostics, EndpointOfTheStoredURL) {
    const struct {
        const char* url;
        const char* endpoint;
    } cases[] = {
        {"wss://203.0.113.7/r/abc", "wss://203.0.113.7:443"}, {"ws://10.0.0.5:8001", "ws://10.0.0.5:8001"},
        {"WSS://relay.example", "WSS://relay.example:80"},    {"ws://relay.example", "ws://relay.example:80"},
        {"wss://[fd00::5]:7400/", "wss://[fd00::5]:7400"},    {"ws://bad host/", "invalid://invalid:80"},
        {" wss://relay.example", "invalid://invalid:80"},     {"relay.example/path", "invalid://invalid:80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionDiagnostics::endpoint(QString::fromLatin1(c.url)),
                  QString::fromLatin1(c.endpoint))
            << c.url;
    }
}

TEST(ConnectionDiagnostics, BaseFieldsDescribeTheProfileWithoutSecrets) {
    const auto relay = ConnectionDiagnostics::baseFields(
        profile("wss://relay.example/r/x", std::nullopt, "s3cret", "host-1", "AA:BB"), "ATTEMPT");
    EXPECT_EQ(relay, (ConnectionDiagnostics::Fields{{"attempt", "ATTEMPT"},
                                                    {"endpoint", "wss://relay.example:443"},
                                                    {"mode", "relay"},
                                                    {"transport", "urlsession"},
                                                    {"passwordConfigured", "true"},
                                                    {"hostConfigured", "true"},
                                                    {"tlsPinConfigured", "true"}}));
    for (const auto& value : relay) {
        EXPECT_FALSE(value.contains("s3cret"));
    }

    const auto ws = ConnectionDiagnostics::baseFields(profile("ws://10.0.0.5:8001"), "A");
    EXPECT_EQ(ws["mode"], "direct");
    EXPECT_EQ(ws["transport"], "socket");
    EXPECT_EQ(ws["passwordConfigured"], "false");
    EXPECT_EQ(ws["hostConfigured"], "false");
    EXPECT_EQ(ws["tlsPinConfigured"], "false");
    EXPECT_EQ(ConnectionDiagnostics::baseFields(profile("wss://10.0.0.5:8001"), "A")["transport"], "network");
    // The transport follows the URL that is dialled, which is trimmed.
    const auto padded =
        ConnectionDiagnostics::baseFields(profile(" WS://10.0.0.5:8001 ", ConnectionMode::direct), "A");
    EXPECT_EQ(padded["transport"], "socket");
    EXPECT_EQ(padded["endpoint"], "invalid://invalid:80");
    EXPECT_EQ(
        ConnectionDiagnostics::baseFields(profile("ws://10.0.0.5:8001", ConnectionMode::relay), "A")["mode"],
        "relay");
}

TEST(ConnectionDiagnostics, FailureCategoriesFirstMatchWins) {
    const struct {
        const char* text;
        const char* category;
    } cases[] = {
        {"Wrong PASSWORD for host", "authentication"},
        {"Authentication failed", "authentication"},
        {"TLS fingerprint mismatch", "tls_pin"},
        {"host not found", "host"},
        {"Protocol error: bad frame", "protocol"},
        {"Relay sent a text frame", "protocol"},
        {"Invalid relay URL", "transport"},
        {"The request timed out.", "transport"},
        {"", "transport"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionDiagnostics::failureCategory(QString::fromUtf8(c.text)), c.category) << c.text;
    }
}

TEST(ConnectionDiagnostics, EventsCarryBaseFieldsAndTheSinkIsCopiedOnce) {
    std::vector<Recorded> seen;
    ConnectionDiagnostics::setHandler(nullptr);
    ConnectionDiagnostics early(profile("ws://10.0.0.5:8001"));
    EXPECT_FALSE(early.isEnabled());

    ConnectionDiagnostics::setHandler([&](const QString& event, const ConnectionDiagnostics::Fields& fields) {
        seen.push_back({event, fields});
    });
    early.diagnose("connect");
    EXPECT_TRUE(seen.empty()) << "a client made before the sink was set stays silent";

    ConnectionDiagnostics later(profile("ws://10.0.0.5:8001"));
    later.diagnose("websocket_closed", {{"closeCode", "1000"}, {"mode", "overridden"}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "connection.websocket_closed");
    EXPECT_EQ(seen[0].fields["closeCode"], "1000");
    EXPECT_EQ(seen[0].fields["mode"], "overridden");
    EXPECT_EQ(seen[0].fields["attempt"], later.diagnosticID());
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(later.diagnosticID())
                    .hasMatch());
    EXPECT_NE(later.diagnosticID(), early.diagnosticID());

    // A handler of its own wins over the sink; replacing the sink does not reach existing clients.
    std::vector<Recorded> own;
    ConnectionDiagnostics probe(profile("ws://10.0.0.5:8001"),
                                [&](const QString& e, const ConnectionDiagnostics::Fields& f) {
                                    own.push_back({e, f});
                                });
    ConnectionDiagnostics::setHandler(nullptr);
    probe.diagnose("connect");
    later.diagnose("connect");
    EXPECT_EQ(own.size(), 1u);
    EXPECT_EQ(seen.size(), 2u);
}
