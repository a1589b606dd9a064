#pragma once

#include <QString>
#include <QStringList>

namespace vl {

// The user's login shell as the system's user database names it. Callers that start a login shell
// choose their own fallback when the database names none (zsh, the usual default elsewhere, is often
// absent here).
class LoginShell {
public:
    // The shell of the passwd entry of the current user id; empty when there is no entry or no shell.
    static QString userShell();
    // userShell(), or "/bin/sh" when that is empty.
    static QString path();
    // The arguments that run `command` in it as a login shell, so the user's own PATH applies.
    static QStringList arguments(const QString& command) { return {QStringLiteral("-lc"), command}; }

    LoginShell() = delete;
};

} // namespace vl
