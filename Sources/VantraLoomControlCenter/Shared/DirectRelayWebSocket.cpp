#include "Shared/DirectRelayWebSocket.h"

namespace vl {

DirectRelayWebSocket::~DirectRelayWebSocket() = default;

} // namespace vl
