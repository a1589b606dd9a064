#include "BuildConfig.h"
#include "Shared/profile/PairingCode.h"
#include "Support/QtPrinters.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrl>
#include <gtest/gtest.h>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::PairingCode;
using vl::PairingCodeError;
using Kind = vl::PairingCodeError::Kind;

namespace {

const QString pin64 = QStringLiteral("0123456789ABCDEF").repeated(4);

QString randomCodePart() {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<Kind> errorOf(const QString& text) {
    try {
        PairingCode::parse(text);
        return std::nullopt;
    } catch (const PairingCodeError& error) {
        return error.kind();
    }
}

// A pairing link with the given items, each value percent-encoded.
QString link(const QList<std::pair<QString, QString>>& items, const QString& prefix = "vantraloom://pair?") {
    QStringList parts;
    for (const auto& [name, value] : items) {
        parts << name + "=" + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    return prefix + parts.join(u'&');
}

QList<std::pair<QString, QString>> goodItems() {
    return {{"v", "1"},           {"relay", "wss://relay.example:4443/r/room"},
            {"secret", "s3cret"}, {"host", "host-1"},
            {"name", "Studio"},   {"pin", pin64},
            {"mode", "relay"}};
}

QList<std::pair<QString, QString>> with(const QString& name, const std::optional<QString>& value) {
    QList<std::pair<QString, QString>> items;
    for (const auto& item : goodItems()) {
        if (item.first != name) {
            items << item;
        } else if (value) {
            items << std::pair{name, *value};
        }
    }
    return items;
}

} // namespace

TEST(PairingCodeError, TextsAreTheUsersEnglishMessages) {
    EXPECT_EQ(PairingCodeError(Kind::unsupported).description(),
              "Expected a vl1_ connection code or Vantraloom pairing QR");
    EXPECT_EQ(PairingCodeError(Kind::invalidRelay).description(),
              "Pairing requires a wss:// server or explicit ws:// LAN direct mode");
    EXPECT_EQ(PairingCodeError(Kind::invalidSecret).description(), "The pairing key is invalid");
    EXPECT_EQ(PairingCodeError(Kind::invalidHost).description(), "The pairing host ID is invalid");
    EXPECT_EQ(PairingCodeError(Kind::hostNameTooLong).description(), "The pairing host name is too long");
    EXPECT_EQ(PairingCodeError(Kind::invalidFingerprint).description(),
              "The pairing TLS fingerprint is invalid");
}

TEST(PairingCode, ConnectionCodeBecomesAHostedRoom) {
    const QString code = randomCodePart();
    const ConnectionSettings first = PairingCode::parse(" \n vl1_" + code + "\r\n\t");
    const ConnectionSettings second = PairingCode::parse("vl1_" + code);

    const QString room =
        QString::fromLatin1(QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(first.relayURL, "wss://" + PairingCode::hostedRelayHost() + "/r/" + room);
    EXPECT_EQ(PairingCode::hostedRelayHost(), VL_HOSTED_RELAY_HOST);
    EXPECT_EQ(first.secret, code);
    EXPECT_EQ(first.hostID, "");
    EXPECT_EQ(first.tlsFingerprint, "");
    EXPECT_EQ(first.hostName, "");
    EXPECT_EQ(first.mode, std::nullopt);
    EXPECT_TRUE(first.isHostedRoom());
    EXPECT_EQ(first.validationError(), std::nullopt);

    EXPECT_NE(first.profileID, second.profileID);
    ConnectionSettings sameID = second;
    sameID.profileID = first.profileID;
    EXPECT_EQ(first, sameID);
}

TEST(PairingCode, ConnectionCodeMustBe32BytesOfURLSafeBase64) {
    const QString code = randomCodePart();
    EXPECT_EQ(errorOf("vl1_" + code.left(42)), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_" + code + "A"), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_" + code.left(42) + "="), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_" + code + "="), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_" + code.left(42) + "+"), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_" + code.left(42) + "/"), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_" + code.left(20) + " " + code.mid(21)), Kind::invalidSecret);
    EXPECT_EQ(errorOf("vl1_"), Kind::invalidSecret);
    EXPECT_EQ(errorOf("VL1_" + code), Kind::unsupported) << "a capital prefix is read as a link";
    EXPECT_FALSE(errorOf("vl1_" + QString(43, u'-')));
    EXPECT_FALSE(errorOf("vl1_" + QString(43, u'_')));
}

TEST(PairingCode, PairingLinkCarriesACompleteProfile) {
    const ConnectionSettings profile = PairingCode::parse("  " + link(goodItems()) + "\n");
    EXPECT_EQ(profile.relayURL, "wss://relay.example:4443/r/room");
    EXPECT_EQ(profile.secret, "s3cret");
    EXPECT_EQ(profile.hostID, "host-1");
    EXPECT_EQ(profile.hostName, "Studio");
    EXPECT_EQ(profile.tlsFingerprint, pin64.toLower());
    EXPECT_EQ(profile.mode, ConnectionMode::relay);
    EXPECT_FALSE(profile.profileID.isNull());

    const ConnectionSettings direct = PairingCode::parse(
        link({{"v", "1"}, {"relay", "ws://192.168.1.20:7400"}, {"secret", "a+b c"}, {"mode", "direct"}}));
    EXPECT_EQ(direct.mode, ConnectionMode::direct);
    EXPECT_EQ(direct.secret, "a+b c");
    EXPECT_EQ(direct.hostID, "");
    EXPECT_EQ(direct.hostName, "");
    EXPECT_EQ(direct.tlsFingerprint, "");

    // "+" is a plus sign, not a space; later repeats and unknown items are ignored.
    const ConnectionSettings raw = PairingCode::parse(
        "VANTRALOOM://PAIR?x=y&v=1&secret=a+b%2Bc&relay=wss://h/x&secret=other&v=2&name=N%C3%A4me&host=");
    EXPECT_EQ(raw.secret, "a+b+c");
    EXPECT_EQ(raw.relayURL, "wss://h/x");
    EXPECT_EQ(raw.hostName, QString::fromUtf8("Näme"));
    EXPECT_EQ(raw.mode, std::nullopt);
    EXPECT_EQ(PairingCode::parse(link(with("mode", std::nullopt))).mode, std::nullopt);
    EXPECT_EQ(PairingCode::parse(link(with("mode", ""))).mode, std::nullopt);
}

TEST(PairingCode, PairingLinkErrors) {
    const QString secret256 = QString(256, u's');
    const struct {
        QString text;
        std::optional<Kind> expected;
    } cases[] = {
        {"", Kind::unsupported},
        {"hello", Kind::unsupported},
        {"https://pair?v=1", Kind::unsupported},
        {"vantraloom://other?v=1", Kind::unsupported},
        {"vantraloom:pair?v=1", Kind::unsupported},
        {"vantraloom://pair", Kind::unsupported},
        {"vantraloom://pair?", Kind::unsupported},
        {link(with("v", std::nullopt)), Kind::unsupported},
        {link(goodItems()).replace("v=1", "v"), Kind::unsupported},
        {link(with("v", "2")), Kind::unsupported},
        {link(with("v", "2")) + "&v=1", Kind::unsupported},
        {link(goodItems()) + "&v=2", std::nullopt},
        {link(goodItems()).replace("relay=", "relay=a b"), Kind::unsupported},
        {link(with("mode", "Direct")), Kind::unsupported},
        {link(with("mode", "lan")), Kind::unsupported},
        {link(with("relay", "ws://192.168.1.20:7400")), Kind::invalidRelay},
        {link(with("relay", "ws://192.168.1.20:7400")).replace("mode=relay", "mode=direct"),
         Kind::invalidFingerprint},
        {link(with("relay", "https://relay.example")), Kind::invalidRelay},
        {link(with("relay", "wss://")), Kind::invalidRelay},
        {link(with("relay", "wss:///r/x")), Kind::invalidRelay},
        {link(with("relay", "relay.example")), Kind::invalidRelay},
        {link(with("relay", "wss://exa mple")), Kind::invalidRelay},
        {link(with("relay", std::nullopt)), Kind::invalidRelay},
        {link(with("relay", "WSS://RELAY.example")), std::nullopt},
        {link(with("secret", std::nullopt)), Kind::invalidSecret},
        {link(with("secret", "")), Kind::invalidSecret},
        {link(with("secret", secret256 + "s")), Kind::invalidSecret},
        {link(with("secret", secret256)), std::nullopt},
        {link(with("secret", QString("e\u0301").repeated(256))), std::nullopt},
        {link(with("host", "host 1")), Kind::invalidHost},
        {link(with("host", QString(129, u'h'))), Kind::invalidHost},
        {link(with("host", "host-1\n")), Kind::invalidHost},
        {link(with("name", QString(129, u'n'))), Kind::hostNameTooLong},
        {link(with("name", QString(128, u'n'))), std::nullopt},
        {link(with("pin", pin64.left(63))), Kind::invalidFingerprint},
        {link(with("pin", pin64.left(2) + ":" + pin64.mid(2, 62))), Kind::invalidFingerprint},
        {link(with("pin", pin64.left(63) + "g")), Kind::invalidFingerprint},
        // Checks run in order: a bad Host ID is reported before an over-long name.
        {link(with("host", "bad host")).replace("name=Studio", "name=" + QString(129, u'n')),
         Kind::invalidHost},
        {link(with("secret", "")).replace("host=host-1", "host=bad%20host"), Kind::invalidSecret},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.text), c.expected) << c.text.toStdString();
    }
}
