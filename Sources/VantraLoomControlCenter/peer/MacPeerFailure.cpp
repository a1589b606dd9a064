#include "peer/MacPeerFailure.h"

namespace vl {

QString MacPeerFailure::description() const {
    return m_errorDescription.value_or(QStringLiteral("The operation couldn\u2019t be completed."));
}

} // namespace vl
