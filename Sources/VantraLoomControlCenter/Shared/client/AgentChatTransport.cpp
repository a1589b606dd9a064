#include "Shared/client/AgentChatTransport.h"

namespace vl {

AgentChatTransport::~AgentChatTransport() = default;

} // namespace vl
