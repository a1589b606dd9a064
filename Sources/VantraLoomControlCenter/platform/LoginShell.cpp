#include "platform/LoginShell.h"

#include <QFile>

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

namespace vl {

QString LoginShell::userShell() {
    // getpwuid_r: discovery runs on worker threads, and getpwuid's buffer is shared.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? static_cast<qsizetype>(size) : 16384, Qt::Uninitialized);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), static_cast<size_t>(buffer.size()), &found) ==
               ERANGE &&
           buffer.size() < (1 << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (!found || !found->pw_shell || !*found->pw_shell) {
        return {};
    }
    return QFile::decodeName(found->pw_shell);
}

QString LoginShell::path() {
    const QString shell = userShell();
    return shell.isEmpty() ? QStringLiteral("/bin/sh") : shell;
}

} // namespace vl
