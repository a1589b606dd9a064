#include "Shared/transport/RelayWebSocket.h"

namespace vl {

RelayWebSocket::~RelayWebSocket() = default;

} // namespace vl
