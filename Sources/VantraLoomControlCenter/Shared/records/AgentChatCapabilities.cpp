#include "Shared/records/AgentChatCapabilities.h"

#include "Shared/records/RecordFields.h"

namespace vl {

AgentChatCapabilities AgentChatCapabilities::fromMap(const MessagePackValue::Map* map) {
    AgentChatCapabilities capabilities;
    if (!map) {
        return capabilities;
    }
    capabilities.history = RecordFields::boolean(*map, QStringLiteral("history")).value_or(false);
    capabilities.send = RecordFields::boolean(*map, QStringLiteral("send")).value_or(false);
    capabilities.stop = RecordFields::boolean(*map, QStringLiteral("stop")).value_or(false);
    capabilities.attachments = RecordFields::boolean(*map, QStringLiteral("attachments")).value_or(false);
    capabilities.approvals = RecordFields::boolean(*map, QStringLiteral("approvals")).value_or(false);
    capabilities.questions = RecordFields::boolean(*map, QStringLiteral("questions")).value_or(false);
    capabilities.terminal = RecordFields::boolean(*map, QStringLiteral("terminal")).value_or(true);
    capabilities.degraded = RecordFields::string(*map, QStringLiteral("degraded"));
    return capabilities;
}

} // namespace vl
