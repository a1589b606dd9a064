#include "Shared/Error.h"

namespace vl {

Error::Error(QString description) : m_description(std::move(description)), m_utf8(m_description.toUtf8()) {}

} // namespace vl
