#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <QString>
#include <optional>

namespace vl {

// One conversation of a session, from the "conversations" of "agent_chat_list_result". Texts are
// kept as sent.
struct AgentChatConversation {
    QString conversationID;
    QString paneID;
    std::optional<QString> provider;
    std::optional<QString> title;
    std::optional<QString> workspace;
    QString status = QStringLiteral("unknown");
    bool chat = false;
    std::optional<QString> reason;

    const QString& id() const { return conversationID; }

    // Nothing exactly when "conversationId" is absent or not a string.
    static std::optional<AgentChatConversation> fromMap(const MessagePackValue::Map& map);

    bool operator==(const AgentChatConversation&) const = default;
};

} // namespace vl
