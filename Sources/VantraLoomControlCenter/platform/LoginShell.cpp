#include "platform/LoginShell.h"

#include <pwd.h>
#include <unistd.h>

namespace vl {

QString LoginShell::path() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell)
        return QString::fromLocal8Bit(entry->pw_shell);
    return QStringLiteral("/bin/sh");
}

} // namespace vl
