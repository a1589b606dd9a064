#include "Shared/records/DesktopLoginCredentials.h"

#include "platform/JsonWriter.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vl {

QByteArray DesktopLoginCredentials::encoded() const {
    const QJsonObject object{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    // Only texts go in, so the writer cannot refuse.
    return JsonWriter::write(object).value_or(QByteArray());
}

std::optional<DesktopLoginCredentials> DesktopLoginCredentials::decoded(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonValue user = document.object().value(QLatin1String("username"));
    const QJsonValue pass = document.object().value(QLatin1String("password"));
    if (!user.isString() || !pass.isString()) {
        return std::nullopt;
    }
    return DesktopLoginCredentials{user.toString(), pass.toString()};
}

} // namespace vl
