#include "chat/MacNotificationRoute.h"

#include "Shared/records/RecordFields.h"
#include "connections/MacConnectionCatalog.h"
#include "platform/Graphemes.h"
#include "platform/UUIDText.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace vl {

namespace {

constexpr qsizetype maximumRouteBytes = 4096;
constexpr qsizetype maximumSessionIDLength = 256;
constexpr qsizetype maximumNameLength = 128;
constexpr qsizetype endpointLength = 64;

bool isAsciiLetterOrDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// Checked by hand rather than with a regular expression: "$" would let a trailing line feed pass.
bool isValidSessionID(const QString& id) {
    if (id.isEmpty() || id.size() > maximumSessionIDLength || !isAsciiLetterOrDigit(id.front())) {
        return false;
    }
    return std::all_of(id.begin() + 1, id.end(), [](QChar c) {
        return isAsciiLetterOrDigit(c) || c == u'.' || c == u'_' || c == u':' || c == u'-';
    });
}

std::optional<QString> requiredString(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// JSON numbers are doubles; an integer field takes only an integral value in range.
std::optional<qint64> requiredInteger(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (number != std::trunc(number) || number < -9.2233720368547758e18 || number >= 9.2233720368547758e18) {
        return std::nullopt;
    }
    return static_cast<qint64>(number);
}

} // namespace

QVariantMap MacNotificationRoute::userInfo() const {
    if (createdAt && !std::isfinite(*createdAt)) {
        return {};
    }
    QJsonObject object{
        {QStringLiteral("version"), static_cast<double>(version)},
        {QStringLiteral("endpoint"), endpoint},
        {QStringLiteral("sessionID"), sessionID},
        {QStringLiteral("source"), source},
        {QStringLiteral("name"), name},
    };
    if (profileID) {
        object.insert(QStringLiteral("profileID"), UUIDText::string(*profileID));
    }
    if (createdAt) {
        object.insert(QStringLiteral("createdAt"), *createdAt);
    }
    const QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return {{userInfoKey, json}};
}

std::optional<MacNotificationRoute> MacNotificationRoute::fromUserInfo(const QVariantMap& userInfo) {
    const QVariant stored = userInfo.value(userInfoKey);
    if (stored.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    const QString text = stored.toString();
    if (RecordFields::utf8Size(text) > maximumRouteBytes) {
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();

    MacNotificationRoute route;
    const std::optional<qint64> version = requiredInteger(object, QStringLiteral("version"));
    const std::optional<QString> endpoint = requiredString(object, QStringLiteral("endpoint"));
    const std::optional<QString> sessionID = requiredString(object, QStringLiteral("sessionID"));
    const std::optional<QString> source = requiredString(object, QStringLiteral("source"));
    const std::optional<QString> name = requiredString(object, QStringLiteral("name"));
    if (!version || !endpoint || !sessionID || !source || !name) {
        return std::nullopt;
    }
    route.version = *version;
    route.endpoint = *endpoint;
    route.sessionID = *sessionID;
    route.source = *source;
    route.name = *name;

    // The optional keys may be left out or null; present, they must have their type.
    const QJsonValue profileID = object.value(QStringLiteral("profileID"));
    if (profileID.isString()) {
        route.profileID = UUIDText::parse(profileID.toString());
        if (!route.profileID) {
            return std::nullopt;
        }
    } else if (!profileID.isUndefined() && !profileID.isNull()) {
        return std::nullopt;
    }
    const QJsonValue createdAt = object.value(QStringLiteral("createdAt"));
    if (createdAt.isDouble()) {
        route.createdAt = createdAt.toDouble();
    } else if (!createdAt.isUndefined() && !createdAt.isNull()) {
        return std::nullopt;
    }

    if (route.version != 1 || !isValidSessionID(route.sessionID)) {
        return std::nullopt;
    }
    if (route.source != QLatin1String("herdr") && route.source != QLatin1String("pty") &&
        route.source != QLatin1String("direct")) {
        return std::nullopt;
    }
    if (Graphemes::exceeds(route.name, maximumNameLength)) {
        return std::nullopt;
    }
    if (route.createdAt && !(std::isfinite(*route.createdAt) && *route.createdAt > 0)) {
        return std::nullopt;
    }
    if (route.profileID ? Graphemes::length(route.endpoint) != endpointLength
                        : route.endpoint != localEndpoint) {
        return std::nullopt;
    }
    return route;
}

QString MacNotificationRoute::endpointOf(const std::optional<ConnectionSettings>& profile) {
    if (!profile) {
        return localEndpoint;
    }
    const QString joined =
        profile->relayURL.trimmed() + u'\n' + profile->hostID + u'\n' + profile->normalizedFingerprint();
    return QString::fromLatin1(QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<ConnectionSettings>
MacNotificationRoute::resolve(const QList<ConnectionSettings>& profiles) const {
    if (!profileID) {
        return std::nullopt;
    }
    for (const ConnectionSettings& profile : profiles) {
        if (profile.profileID == *profileID) {
            if (endpointOf(profile) == endpoint) {
                return profile;
            }
            throw Failure(QStringLiteral("此通知的连接地址或 Host 已改变，请从当前会话列表重新打开。"));
        }
    }
    throw Failure(QStringLiteral("此通知的连接源已被删除，请重新添加连接后从会话列表打开。"));
}

QString MacNotificationRoute::sessionKey() const {
    return MacConnectionCatalog::terminalKey(profileID, sessionID);
}

} // namespace vl
