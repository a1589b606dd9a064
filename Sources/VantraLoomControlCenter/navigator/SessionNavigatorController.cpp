#include "navigator/SessionNavigatorController.h"

#include "terminal/TerminalSessionController.h"

namespace vl {

// The navigator of the application's terminal sessions.
template class SessionNavigatorController<TerminalSessionController>;

} // namespace vl
