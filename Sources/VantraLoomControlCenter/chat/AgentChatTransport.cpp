#include "chat/AgentChatTransport.h"

namespace vl {

AgentChatTransport::~AgentChatTransport() = default;

} // namespace vl
