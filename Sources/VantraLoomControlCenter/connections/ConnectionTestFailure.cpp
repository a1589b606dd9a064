#include "connections/ConnectionTestFailure.h"

#include <utility>

namespace vl {

ConnectionTestFailure::ConnectionTestFailure(std::optional<QString> errorDescription)
    : Error(errorDescription.value_or(QString())), m_errorDescription(std::move(errorDescription)) {}

QString ConnectionTestFailure::description() const {
    return m_errorDescription.value_or(QString());
}

PlatformError ConnectionTestFailure::platformError() const {
    QVariantMap userInfo;
    if (m_errorDescription) {
        userInfo.insert(PlatformError::localizedDescriptionKey, *m_errorDescription);
    }
    return PlatformError(errorDomain, errorCode, userInfo);
}

} // namespace vl
