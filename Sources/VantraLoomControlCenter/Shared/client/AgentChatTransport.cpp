#include "Shared/client/AgentChatTransport.h"

#include "Shared/client/VantraloomClient.h"

namespace vl {

AgentChatTransport::~AgentChatTransport() = default;

bool AgentChatTransport::reportsAs(const VantraloomClient* client) const {
    return client && static_cast<const AgentChatTransport*>(client) == this;
}

} // namespace vl
