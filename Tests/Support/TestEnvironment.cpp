#include "Support/TestEnvironment.h"

namespace vltest {

bool hasSessionBus() {
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

} // namespace vltest
