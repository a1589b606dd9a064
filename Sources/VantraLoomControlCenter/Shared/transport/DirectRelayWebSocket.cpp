#include "Shared/transport/DirectRelayWebSocket.h"

namespace vl {

DirectRelayWebSocket::~DirectRelayWebSocket() = default;

} // namespace vl
