#include "Shared/records/AgentChatConversation.h"

#include "Shared/records/RecordFields.h"

namespace vl {

std::optional<AgentChatConversation> AgentChatConversation::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> id = RecordFields::string(map, QStringLiteral("conversationId"));
    if (!id) {
        return std::nullopt;
    }
    AgentChatConversation conversation;
    conversation.conversationID = *id;
    conversation.paneID = RecordFields::string(map, QStringLiteral("paneId")).value_or(QString());
    conversation.provider = RecordFields::string(map, QStringLiteral("provider"));
    conversation.title = RecordFields::string(map, QStringLiteral("title"));
    conversation.workspace = RecordFields::string(map, QStringLiteral("workspace"));
    conversation.status =
        RecordFields::string(map, QStringLiteral("status")).value_or(QStringLiteral("unknown"));
    conversation.chat = RecordFields::boolean(map, QStringLiteral("chat")).value_or(false);
    conversation.reason = RecordFields::string(map, QStringLiteral("reason"));
    return conversation;
}

} // namespace vl
