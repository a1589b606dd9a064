#include "InputUnavailable.h"

#include "DesktopFailure.h"
#include "XConnection.h"

namespace vld {

bool InputUnavailable::trusted() {
    const std::unique_ptr<XConnection> connection = XConnection::open();
    return connection && connection->hasXTest();
}

void InputUnavailable::refuse() {
    throw DesktopFailure("Synthetic input is not available in this build");
}

void AccessibilityUnavailable::refuse() {
    throw DesktopFailure("Desktop accessibility is not available in this build");
}

} // namespace vld
