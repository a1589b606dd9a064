#pragma once

#include <QString>
#include <QStringList>

namespace vl {

// The user's login shell, which the features that run the companion tool "through a login shell"
// start with "-lc" so that the user's own PATH applies: the shell of the account's passwd entry, or
// /bin/sh when the entry names none.
class LoginShell {
public:
    static QString path();
    // The arguments that run `command` in it as a login shell.
    static QStringList arguments(const QString& command) { return {QStringLiteral("-lc"), command}; }

    LoginShell() = delete;
};

} // namespace vl
