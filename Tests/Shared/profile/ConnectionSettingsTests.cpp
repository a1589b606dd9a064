#include "Shared/profile/ConnectionSettings.h"
#include "Support/QtPrinters.h"

#include <QStringList>
#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionSettings;

namespace {

const QString hex64 = QStringLiteral("0123456789abcdef").repeated(4);

ConnectionSettings profile(const QString& relayURL, const QString& hostID = {},
                           const QString& fingerprint = {}, const QString& hostName = {},
                           std::optional<ConnectionMode> mode = std::nullopt,
                           const QString& secret = QStringLiteral("pw")) {
    return ConnectionSettings(QUuid::createUuid(), relayURL, hostID, secret, fingerprint, hostName, mode);
}

// The fingerprint typed as 32 colon-separated pairs of capital hex digits.
QString colonPairs(const QString& hex) {
    QStringList pairs;
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        pairs << hex.mid(i, 2).toUpper();
    }
    return pairs.join(u':');
}

} // namespace

TEST(ConnectionMode, RawValuesRoundTripAndNothingElseReads) {
    EXPECT_EQ(vl::rawValue(ConnectionMode::relay), "relay");
    EXPECT_EQ(vl::rawValue(ConnectionMode::direct), "direct");
    EXPECT_EQ(vl::connectionModeFromRaw("direct"), ConnectionMode::direct);
    EXPECT_EQ(vl::connectionModeFromRaw("relay"), ConnectionMode::relay);
    EXPECT_FALSE(vl::connectionModeFromRaw("Direct"));
    EXPECT_FALSE(vl::connectionModeFromRaw(""));
}

TEST(ConnectionSettings, ValidationMessagesInOrder) {
    const QString badURL = "Relay URL must start with ws:// or wss://";
    const QString badHost = "Host ID contains unsupported characters";
    const QString longName = "Host name is too long";
    const QString fingerprintLength = "TLS fingerprint must contain 64 hexadecimal characters";
    const QString notHex = "TLS fingerprint is not hexadecimal";
    const struct {
        ConnectionSettings settings;
        std::optional<QString> expected;
    } cases[] = {
        {profile("wss://relay.example/r/x"), std::nullopt},
        {profile("WSS://relay.example"), std::nullopt},
        {profile("  ws://10.0.0.2:7400\n"), std::nullopt},
        {profile("ws://h", "", "", "", std::nullopt, ""), std::nullopt},
        {profile("https://relay.example"), badURL},
        {profile("relay.example"), badURL},
        {profile("10.0.0.2:7400"), badURL},
        {profile("ws://"), badURL},
        {profile("ws:///path"), badURL},
        {profile("ws://exa mple"), badURL},
        {profile(""), badURL},
        {profile("ws://h", "  host-1.a_b:c  "), std::nullopt},
        {profile("ws://h", QString(128, u'a')), std::nullopt},
        {profile("ws://h", "host 1"), badHost},
        {profile("ws://h", "host/1"), badHost},
        {profile("ws://h", QString(129, u'a')), badHost},
        {profile("ws://h", "h\u00e9"), badHost},
        {profile("ws://h", "", "", QString(128, u'n')), std::nullopt},
        {profile("ws://h", "", "", QString(129, u'n')), longName},
        {profile("ws://h", "", "", " " + QString(128, u'n')), longName},
        {profile("ws://h", "", "", QString("e\u0301").repeated(128)), std::nullopt},
        {profile("ws://h", "", colonPairs(hex64)), std::nullopt},
        {profile("ws://h", "", hex64.left(63)), fingerprintLength},
        {profile("ws://h", "", "xyz"), fingerprintLength},
        {profile("ws://h", "", hex64.left(63) + "g"), notHex},
        // Order: the first failing rule decides.
        {profile("ftp://h", "bad id", "xyz", QString(129, u'n')), badURL},
        {profile("ws://h", "bad id", "xyz", QString(129, u'n')), badHost},
        {profile("ws://h", "", "xyz", QString(129, u'n')), longName},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.settings.validationError(), c.expected)
            << c.settings.relayURL.toStdString() << " | " << c.settings.hostID.toStdString() << " | "
            << c.settings.tlsFingerprint.toStdString();
    }
}

TEST(ConnectionSettings, NormalizedFingerprintKeepsLettersAndDigitsLowerCased) {
    EXPECT_EQ(profile("ws://h", "", colonPairs(hex64)).normalizedFingerprint(), hex64);
    EXPECT_EQ(profile("ws://h", "", " AB-cd ef:01\n").normalizedFingerprint(), "abcdef01");
    EXPECT_EQ(profile("ws://h", "", QString::fromUtf8("Ä1-٣")).normalizedFingerprint(),
              QString::fromUtf8("ä1٣"))
        << "Unicode letters and digits are kept too";
    EXPECT_EQ(profile("ws://h").normalizedFingerprint(), "");
}

TEST(ConnectionSettings, DirectConnectionFollowsModeThenURL) {
    const struct {
        const char* url;
        std::optional<ConnectionMode> mode;
        bool direct;
    } cases[] = {
        {"ws://192.168.1.20:7400", std::nullopt, true},
        {"ws://10.0.0.2:1024/", std::nullopt, true},
        {"wss://172.16.0.1:65535", std::nullopt, true},
        {"ws://8.8.8.8:7400", std::nullopt, false},
        {"ws://192.168.1.20:7400/x", std::nullopt, false},
        {"ws://192.168.1.20", std::nullopt, false},
        {"ws://192.168.1.20:7400", ConnectionMode::relay, false},
        {"wss://relay.example/r/abc", ConnectionMode::direct, true},
        {" ws://192.168.1.20:7400", std::nullopt, false},
        {"not a url", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(profile(c.url, "", "", "", c.mode).isDirectConnection(), c.direct) << c.url;
    }
}

TEST(ConnectionSettings, HostedRoomIsWssWithRoomPath) {
    const QString room = "/r/" + hex64;
    EXPECT_TRUE(profile("wss://relay.example" + room).isHostedRoom());
    EXPECT_TRUE(profile("  WSS://other.example:4443" + room.toUpper().replace("/R/", "/r/") + "?x#y ")
                    .isHostedRoom());
    EXPECT_FALSE(profile("ws://relay.example" + room).isHostedRoom());
    EXPECT_FALSE(profile("wss://relay.example" + room + "/").isHostedRoom());
    EXPECT_FALSE(profile("wss://relay.example/r/" + hex64.left(63)).isHostedRoom());
    EXPECT_FALSE(profile("wss://relay.example/r/" + hex64.left(63) + "g").isHostedRoom());
    EXPECT_FALSE(profile("wss://relay.example/x/r/" + hex64).isHostedRoom());
}

TEST(ConnectionSettings, DisplayNameFallsBackInOrder) {
    EXPECT_EQ(profile("ws://10.0.0.2:7400", " host-1 ", "", "  Studio Mac \n").displayName(), "Studio Mac");
    EXPECT_EQ(profile("ws://10.0.0.2:7400", " host-1 ", "", "   ").displayName(), "host-1");
    EXPECT_EQ(profile(" ws://10.0.0.2:7400 ").displayName(), "10.0.0.2");
    EXPECT_EQ(profile("wss://[::1]:7400").displayName(), "[::1]");
    EXPECT_EQ(profile("ws://").displayName(), "Vantraloom 电脑");
    EXPECT_EQ(profile("ws://exa mple").displayName(), "Vantraloom 电脑");
}

TEST(ConnectionSettings, SharedEndpointComparesTrimmedURLSecretAndFingerprint) {
    const ConnectionSettings base = profile("wss://relay.example/r/a", "h1", colonPairs(hex64), "A");
    EXPECT_TRUE(base.sharesEndpoint(
        profile(" wss://relay.example/r/a\n", "other", hex64, "B", ConnectionMode::relay)));
    EXPECT_FALSE(base.sharesEndpoint(profile("wss://RELAY.example/r/a", "h1", hex64)));
    EXPECT_FALSE(
        base.sharesEndpoint(profile("wss://relay.example/r/a", "h1", hex64, "", std::nullopt, "pw ")));
    EXPECT_FALSE(base.sharesEndpoint(profile("wss://relay.example/r/a", "h1", "")));
}

TEST(ConnectionSettings, EqualityComparesAllFieldsByCanonicalEquivalence) {
    const QUuid id = QUuid::createUuid();
    const auto make = [&](const QString& name, const QString& secret, std::optional<ConnectionMode> mode) {
        return ConnectionSettings(id, "wss://h", "host", secret, "ab", name, mode);
    };
    EXPECT_EQ(make(QString::fromUtf8("Caf\u00e9"), "s", std::nullopt),
              make(QString::fromUtf8("Cafe\u0301"), "s", std::nullopt));
    EXPECT_FALSE(make("A", "s", std::nullopt) == make("a", "s", std::nullopt));
    EXPECT_FALSE(make("A", "s", std::nullopt) == make("A", "s", ConnectionMode::relay));
    EXPECT_FALSE(make("A", "s", std::nullopt) == make("A", "s ", std::nullopt));
    EXPECT_FALSE(make("A", "s", std::nullopt) ==
                 ConnectionSettings(QUuid::createUuid(), "wss://h", "host", "s", "ab", "A", std::nullopt));
}

TEST(ConnectionSettings, NormalizedTrimsTextsButNeverTheSecret) {
    const ConnectionSettings typed(QUuid::createUuid(), " \twss://h/\n", "  host ", "  secret \n",
                                   colonPairs(hex64), " Name ", ConnectionMode::direct);
    const ConnectionSettings stored = typed.normalized();
    EXPECT_EQ(stored.profileID, typed.profileID);
    EXPECT_EQ(stored.relayURL, "wss://h/");
    EXPECT_EQ(stored.hostID, "host");
    EXPECT_EQ(stored.secret, "  secret \n");
    EXPECT_EQ(stored.tlsFingerprint, hex64);
    EXPECT_EQ(stored.hostName, "Name");
    EXPECT_EQ(stored.mode, ConnectionMode::direct);
}
