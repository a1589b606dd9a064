#pragma once

#include "Shared/codec/MessagePackValue.h"
#include "Shared/records/AgentChatDeliveryState.h"

#include <QString>
#include <optional>

namespace vl {

// The delivery report of a sent chat message ("agent_chat_delivery"). Texts are kept as sent.
struct AgentChatDelivery {
    QString requestID;
    QString conversationID;
    qint64 generation = 0;
    AgentChatDeliveryState state = AgentChatDeliveryState::accepted;
    // Milliseconds since 1970; 0 when not sent.
    double atMilliseconds = 0;
    std::optional<QString> messageID;
    std::optional<QString> error;

    // Nothing when "requestId", "conversationId", "generation" (0 or more) or "state" (one of the
    // five states) is missing or wrong.
    static std::optional<AgentChatDelivery> fromMap(const MessagePackValue::Map& map);

    bool operator==(const AgentChatDelivery&) const = default;
};

} // namespace vl
