#include "Shared/records/ControlMessage.h"

#include "Shared/records/ControlMessageType.h"
#include "Shared/records/RecordFields.h"

namespace vl {

namespace {

MessagePackValue::Map typeOnly(QLatin1StringView type) {
    return {{QStringLiteral("t"), MessagePackValue::fromString(QString(type))}};
}

} // namespace

QString ControlMessage::type() const {
    return string(QStringLiteral("t")).value_or(QString());
}

std::optional<QString> ControlMessage::string(const QString& key) const {
    const auto it = fields.constFind(key);
    if (it == fields.cend()) {
        return std::nullopt;
    }
    if (const QString* text = it->asString()) {
        return *text;
    }
    return std::nullopt;
}

QList<SessionInfo> ControlMessage::sessions() const {
    return RecordFields::records<SessionInfo>(fields, QStringLiteral("sessions"), &SessionInfo::fromMap);
}

QList<HostInfo> ControlMessage::hosts() const {
    return RecordFields::records<HostInfo>(
        fields, QStringLiteral("hosts"), [](const MessagePackValue::Map& host) -> std::optional<HostInfo> {
            const std::optional<QString> id = RecordFields::string(host, QStringLiteral("hostId"));
            if (!id) {
                return std::nullopt;
            }
            const std::optional<QString> name = RecordFields::string(host, QStringLiteral("name"));
            return HostInfo{*id, name && !name->isEmpty() ? *name : *id};
        });
}

const MessagePackValue::Map& ControlMessage::sessionListRequest() {
    static const MessagePackValue::Map request = typeOnly(ControlMessageType::sessionList);
    return request;
}

const MessagePackValue::Map& ControlMessage::configGetRequest() {
    static const MessagePackValue::Map request = typeOnly(ControlMessageType::configGet);
    return request;
}

const MessagePackValue::Map& ControlMessage::agentsRequest() {
    static const MessagePackValue::Map request = typeOnly(ControlMessageType::agents);
    return request;
}

} // namespace vl
