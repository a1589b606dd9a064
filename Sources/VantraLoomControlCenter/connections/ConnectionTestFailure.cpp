#include "connections/ConnectionTestFailure.h"

#include <utility>

namespace vl {

ConnectionTestFailure::ConnectionTestFailure(std::optional<QString> errorDescription)
    : Error(errorDescription.value_or(QString())), m_errorDescription(std::move(errorDescription)) {}

QString ConnectionTestFailure::description() const { return m_errorDescription.value_or(QString()); }

} // namespace vl
