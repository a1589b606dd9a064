#include "Shared/records/AgentChatDeliveryState.h"

namespace vl {

QString rawValue(AgentChatDeliveryState state) {
    switch (state) {
    case AgentChatDeliveryState::accepted:
        return QStringLiteral("accepted");
    case AgentChatDeliveryState::delivered:
        return QStringLiteral("delivered");
    case AgentChatDeliveryState::observed:
        return QStringLiteral("observed");
    case AgentChatDeliveryState::uncertain:
        return QStringLiteral("uncertain");
    case AgentChatDeliveryState::failed:
        break;
    }
    return QStringLiteral("failed");
}

std::optional<AgentChatDeliveryState> agentChatDeliveryStateFromRaw(const QString& raw) {
    for (const auto state : {AgentChatDeliveryState::accepted, AgentChatDeliveryState::delivered,
                             AgentChatDeliveryState::observed, AgentChatDeliveryState::uncertain,
                             AgentChatDeliveryState::failed}) {
        if (rawValue(state) == raw) {
            return state;
        }
    }
    return std::nullopt;
}

} // namespace vl
