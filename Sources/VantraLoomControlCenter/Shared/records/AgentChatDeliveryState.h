#pragma once

#include <QString>
#include <optional>

namespace vl {

// How far a sent chat message got, as the Host reports it in "agent_chat_delivery".
enum class AgentChatDeliveryState { accepted, delivered, observed, uncertain, failed };

QString rawValue(AgentChatDeliveryState state);
// Exactly one of the five raw values; nothing for any other text.
std::optional<AgentChatDeliveryState> agentChatDeliveryStateFromRaw(const QString& raw);

} // namespace vl
