#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

namespace vl {

namespace {

// The XDG base-directory rule: a variable that is unset, empty or not absolute is ignored.
QString xdgBase(const char* variable, const QString& fallbackUnderHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return Paths::homeDirectory() + QLatin1Char('/') + fallbackUnderHome;
}

} // namespace

QString Paths::homeDirectory() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) {
        return QDir::cleanPath(home);
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return QDir::cleanPath(QString::fromLocal8Bit(entry->pw_dir));
    }
    return QDir::rootPath();
}

QString Paths::vantraloomDirectory() {
    return homeDirectory() + QStringLiteral("/.vantraloom");
}

QString Paths::applicationSupportDirectory() {
    return xdgBase("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/VantraLoom");
}

QString Paths::logsDirectory() {
    return xdgBase("XDG_STATE_HOME", QStringLiteral(".local/state")) + QStringLiteral("/VantraLoom/logs");
}

QString Paths::configDirectory() {
    return xdgBase("XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString Paths::resourcesDirectory() {
    const QString executableDir = QCoreApplication::applicationDirPath();
    const QString buildTree = executableDir + QStringLiteral("/Resources");
    if (QFileInfo(buildTree).isDir()) {
        return buildTree;
    }
    return QDir::cleanPath(executableDir + QStringLiteral("/../share/vantraloom"));
}

} // namespace vl
