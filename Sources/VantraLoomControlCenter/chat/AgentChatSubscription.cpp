#include "chat/AgentChatSubscription.h"

#include "Shared/records/RecordFields.h"

namespace vl {

std::optional<MessagePackValue::Map> AgentChatSubscription::earlier(const QString& requestID,
                                                                    qint64 cursor) const {
    if (!active || cursor < 0) {
        return std::nullopt;
    }
    return MessagePackValue::Map{
        {QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("agent_chat_earlier"))},
        {QStringLiteral("requestId"), MessagePackValue::fromString(requestID)},
        {QStringLiteral("conversationId"), MessagePackValue::fromString(conversationID)},
        {QStringLiteral("generation"), MessagePackValue::fromInt(generation)},
        {QStringLiteral("cursor"), MessagePackValue::fromInt(cursor)},
    };
}

bool AgentChatSubscription::accepts(const ControlMessage& message) const {
    return active && message.string(QStringLiteral("conversationId")) == conversationID &&
           RecordFields::integer(message.fields, QStringLiteral("generation")) == generation;
}

} // namespace vl
