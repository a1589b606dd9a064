#include "cli/CLIInstallationError.h"

namespace vl {

QString CLIInstallationError::description() const {
    return m_message;
}

} // namespace vl
