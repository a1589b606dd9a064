#include "lan/MacLANAutomation.h"

namespace vl {

MacLANAutomation& MacLANAutomation::shared() {
    static MacLANAutomation automation;
    return automation;
}

} // namespace vl
