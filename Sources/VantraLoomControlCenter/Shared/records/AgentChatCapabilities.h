#pragma once

#include "Shared/codec/MessagePackValue.h"

#include <QString>
#include <optional>

namespace vl {

// What a conversation's chat offers, from the "capabilities" map of "agent_chat_snapshot". A
// default-constructed value is the one of an absent map: only `terminal` is on.
struct AgentChatCapabilities {
    bool history = false;
    bool send = false;
    bool stop = false;
    bool attachments = false;
    bool approvals = false;
    bool questions = false;
    bool terminal = true;
    std::optional<QString> degraded;

    // Never fails; `map` may be null when the snapshot has no capabilities map.
    static AgentChatCapabilities fromMap(const MessagePackValue::Map* map);

    bool operator==(const AgentChatCapabilities&) const = default;
};

} // namespace vl
