#include "Shared/profile/PairingCode.h"

#include "BuildConfig.h"
#include "platform/Graphemes.h"
#include "platform/URLComponents.h"
#include "platform/UnicodeText.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace vl {

namespace {

bool matchesWhole(const QString& pattern, const QString& text) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

[[noreturn]] void fail(PairingCodeError::Kind kind) {
    throw PairingCodeError(kind);
}

} // namespace

QString PairingCode::hostedRelayHost() {
    return QStringLiteral(VL_HOSTED_RELAY_HOST);
}

QString PairingCode::hostedRoomBase() {
    return QStringLiteral("wss://") + hostedRelayHost() + QStringLiteral("/r/");
}

ConnectionSettings PairingCode::parse(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1String("vl1_"))) {
        return parseConnectionCode(trimmed.mid(4));
    }
    return parsePairingLink(trimmed);
}

bool PairingCode::validOfficialSecret(const QString& text) {
    if (!matchesWhole(QStringLiteral("[A-Za-z0-9_-]{43}"), text)) {
        return false;
    }
    QString standard = text;
    standard.replace(u'-', u'+').replace(u'_', u'/');
    while (standard.size() % 4 != 0) {
        standard += u'=';
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(standard.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && decoded.decoded.size() == 32;
}

ConnectionSettings PairingCode::parseConnectionCode(const QString& code) {
    if (!validOfficialSecret(code)) {
        fail(PairingCodeError::Kind::invalidSecret);
    }
    const QByteArray room = QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256).toHex();
    return ConnectionSettings(QUuid::createUuid(), hostedRoomBase() + QString::fromLatin1(room), QString(),
                              code, QString(), QString(), std::nullopt);
}

ConnectionSettings PairingCode::parsePairingLink(const QString& link) {
    using Kind = PairingCodeError::Kind;

    const auto url = URLComponents::fromString(link);
    if (!url || !url->scheme() || url->scheme()->toLower() != QLatin1String("vantraloom") || !url->host() ||
        url->host()->toLower() != QLatin1String("pair") || !url->query()) {
        fail(Kind::unsupported);
    }
    const auto version = url->firstQueryItem(QStringLiteral("v"));
    if (!version || version->value != QStringLiteral("1")) {
        fail(Kind::unsupported);
    }

    const auto value = [&url](const char* name) {
        const auto item = url->firstQueryItem(QString::fromLatin1(name));
        return item ? item->value.value_or(QString()) : QString();
    };
    const QString relay = value("relay");
    const QString secret = value("secret");
    const QString host = value("host");
    const QString name = value("name");
    const QString pin = value("pin");
    const QString modeText = value("mode");

    std::optional<ConnectionMode> mode;
    if (!modeText.isEmpty()) {
        mode = connectionModeFromRaw(modeText);
        if (!mode) {
            fail(Kind::unsupported);
        }
    }

    const auto relayURL = URLComponents::fromString(relay);
    if (!relayURL) {
        fail(Kind::invalidRelay);
    }
    const QString scheme = relayURL->scheme().value_or(QString()).toLower();
    const bool plain = scheme == QLatin1String("ws");
    if (scheme != QLatin1String("wss") && !(plain && mode == ConnectionMode::direct)) {
        fail(Kind::invalidRelay);
    }
    if (!relayURL->host() || relayURL->host()->isEmpty()) {
        fail(Kind::invalidRelay);
    }
    if (plain && !pin.isEmpty()) {
        fail(Kind::invalidFingerprint);
    }
    const qsizetype secretLength = Graphemes::length(secret);
    if (secretLength < 1 || secretLength > 256) {
        fail(Kind::invalidSecret);
    }
    if (!host.isEmpty() && !matchesWhole(QStringLiteral("[a-zA-Z0-9._:-]{1,128}"), host)) {
        fail(Kind::invalidHost);
    }
    if (Graphemes::length(name) > 128) {
        fail(Kind::hostNameTooLong);
    }
    if (!pin.isEmpty() && !matchesWhole(QStringLiteral("[a-fA-F0-9]{64}"), pin)) {
        fail(Kind::invalidFingerprint);
    }
    return ConnectionSettings(QUuid::createUuid(), relay, host, secret, pin.toLower(), name, mode);
}

} // namespace vl
