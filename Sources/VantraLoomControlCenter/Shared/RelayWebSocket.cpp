#include "Shared/RelayWebSocket.h"

namespace vl {

RelayWebSocket::~RelayWebSocket() = default;

} // namespace vl
