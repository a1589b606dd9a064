#include "Shared/profile/ConnectionSettings.h"

#include "Shared/profile/LANConnection.h"
#include "platform/Graphemes.h"
#include "platform/URLComponents.h"
#include "platform/UnicodeText.h"

#include <QRegularExpression>

namespace vl {

namespace {

bool matchesWhole(const QRegularExpression& expression, const QString& text) {
    return expression.match(text).hasMatch();
}

const QRegularExpression& hostIDPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9._:-]{1,128}")));
    return pattern;
}

const QRegularExpression& roomPathPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("/r/[a-fA-F0-9]{64}")));
    return pattern;
}

bool isLowerHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

} // namespace

ConnectionSettings::ConnectionSettings(QUuid profileID, QString relayURL, QString hostID, QString secret,
                                       QString tlsFingerprint, QString hostName,
                                       std::optional<ConnectionMode> mode)
    : profileID(profileID), relayURL(std::move(relayURL)), hostID(std::move(hostID)),
      secret(std::move(secret)), tlsFingerprint(std::move(tlsFingerprint)), hostName(std::move(hostName)),
      mode(mode) {}

QString ConnectionSettings::displayName() const {
    const QString name = hostName.trimmed();
    if (!name.isEmpty()) {
        return name;
    }
    const QString host = hostID.trimmed();
    if (!host.isEmpty()) {
        return host;
    }
    if (const auto url = URLComponents::fromString(relayURL.trimmed())) {
        if (const auto urlHost = url->host(); urlHost && !urlHost->isEmpty()) {
            return *urlHost;
        }
    }
    return QString::fromUtf8(fallbackDisplayName);
}

bool ConnectionSettings::isDirectConnection() const {
    if (mode) {
        return *mode == ConnectionMode::direct;
    }
    if (!LANConnection::isDirectEndpoint(relayURL)) {
        return false;
    }
    const auto url = URLComponents::fromString(relayURL);
    const auto host = url ? url->host() : std::nullopt;
    return host && LANConnection::isPrivate(*host);
}

bool ConnectionSettings::isHostedRoom() const {
    const auto url = URLComponents::fromString(relayURL.trimmed());
    if (!url || !url->scheme() || url->scheme()->toLower() != QLatin1String("wss")) {
        return false;
    }
    return matchesWhole(roomPathPattern(), url->path());
}

QString ConnectionSettings::normalizedFingerprint() const {
    QString kept;
    kept.reserve(tlsFingerprint.size());
    for (const char32_t codePoint : tlsFingerprint.toUcs4()) {
        if (QChar::isLetterOrNumber(codePoint)) {
            kept += QString::fromUcs4(&codePoint, 1);
        }
    }
    return kept.toLower();
}

bool ConnectionSettings::sharesEndpoint(const ConnectionSettings& other) const {
    return UnicodeText::equal(relayURL.trimmed(), other.relayURL.trimmed()) && secret == other.secret &&
           UnicodeText::equal(normalizedFingerprint(), other.normalizedFingerprint());
}

std::optional<QString> ConnectionSettings::validationError() const {
    const auto url = URLComponents::fromString(relayURL.trimmed());
    const QString scheme = url && url->scheme() ? url->scheme()->toLower() : QString();
    const auto host = url ? url->host() : std::nullopt;
    if (!url || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) || !host ||
        host->isEmpty()) {
        return QStringLiteral("Relay URL must start with ws:// or wss://");
    }
    const QString trimmedHostID = hostID.trimmed();
    if (!trimmedHostID.isEmpty() && !matchesWhole(hostIDPattern(), trimmedHostID)) {
        return QStringLiteral("Host ID contains unsupported characters");
    }
    if (Graphemes::length(hostName) > 128) {
        return QStringLiteral("Host name is too long");
    }
    const QString fingerprint = normalizedFingerprint();
    if (!fingerprint.isEmpty() && Graphemes::length(fingerprint) != 64) {
        return QStringLiteral("TLS fingerprint must contain 64 hexadecimal characters");
    }
    for (const QChar c : fingerprint) {
        if (!isLowerHexDigit(c)) {
            return QStringLiteral("TLS fingerprint is not hexadecimal");
        }
    }
    return std::nullopt;
}

ConnectionSettings ConnectionSettings::normalized() const {
    return ConnectionSettings(profileID, relayURL.trimmed(), hostID.trimmed(), secret,
                              normalizedFingerprint(), hostName.trimmed(), mode);
}

bool ConnectionSettings::operator==(const ConnectionSettings& other) const {
    return profileID == other.profileID && UnicodeText::equal(relayURL, other.relayURL) &&
           UnicodeText::equal(hostID, other.hostID) && secret == other.secret &&
           UnicodeText::equal(tlsFingerprint, other.tlsFingerprint) &&
           UnicodeText::equal(hostName, other.hostName) && mode == other.mode;
}

} // namespace vl
