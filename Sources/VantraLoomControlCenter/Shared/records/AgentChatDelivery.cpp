#include "Shared/records/AgentChatDelivery.h"

#include "Shared/records/RecordFields.h"

namespace vl {

std::optional<AgentChatDelivery> AgentChatDelivery::fromMap(const MessagePackValue::Map& map) {
    const std::optional<QString> requestID = RecordFields::string(map, QStringLiteral("requestId"));
    const std::optional<QString> conversationID = RecordFields::string(map, QStringLiteral("conversationId"));
    const std::optional<qint64> generation = RecordFields::integer(map, QStringLiteral("generation"));
    const std::optional<QString> stateText = RecordFields::string(map, QStringLiteral("state"));
    const std::optional<AgentChatDeliveryState> state =
        stateText ? agentChatDeliveryStateFromRaw(*stateText) : std::nullopt;
    if (!requestID || !conversationID || !generation || *generation < 0 || !state) {
        return std::nullopt;
    }
    return AgentChatDelivery{*requestID,
                             *conversationID,
                             *generation,
                             *state,
                             RecordFields::number(map, QStringLiteral("at")).value_or(0),
                             RecordFields::string(map, QStringLiteral("messageId")),
                             RecordFields::string(map, QStringLiteral("error"))};
}

} // namespace vl
