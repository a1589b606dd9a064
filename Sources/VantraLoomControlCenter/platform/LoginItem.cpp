#include "platform/LoginItem.h"

#include "platform/DesktopIdentity.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/PlatformFailure.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace vl {

QString LoginItem::defaultEntryPath() {
    return Paths::configDirectory() + QStringLiteral("/autostart/vantraloom-controlcenter.desktop");
}

LoginItem::LoginItem(QString entryPath, QString executable)
    : m_entryPath(std::move(entryPath)),
      m_executable(executable.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(executable)) {}

LoginItem::Status LoginItem::status() const {
    QFile file(m_entryPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return Status::notRegistered;
    }
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) {
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if ((key == QLatin1String("Hidden") && value == QLatin1String("true")) ||
            (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))) {
            return Status::notRegistered;
        }
    }
    return Status::enabled;
}

void LoginItem::registerItem() const {
    FileManager::createDirectory(QFileInfo(m_entryPath).absolutePath(), 0700);
    FileManager::writeAtomically(m_entryPath, entryText(m_executable), 0644);
}

void LoginItem::unregisterItem() const {
    if (QFile::remove(m_entryPath)) {
        return;
    }
    if (QFileInfo(m_entryPath).exists() || QFileInfo(m_entryPath).isSymLink()) {
        FileManager::removeItem(m_entryPath); // throws with the reason
    }
}

namespace {

// The escapes of a string value in a desktop entry.
QString escapedString(QString value) {
    return value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
        .replace(QLatin1Char('\r'), QStringLiteral("\\r"))
        .replace(QLatin1Char('\t'), QStringLiteral("\\t"));
}

} // namespace

QString LoginItem::quotedExecArgument(const QString& argument) {
    QString quoted;
    quoted.reserve(argument.size() + 2);
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    // The Exec value is itself a string value, unescaped before the quoting is read; and "%"
    // starts a field code unless doubled.
    return QLatin1Char('"') + escapedString(quoted).replace(QLatin1Char('%'), QStringLiteral("%%")) +
           QLatin1Char('"');
}

QByteArray LoginItem::entryText(const QString& executable) {
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Version=1.0\n");
    text += QStringLiteral("Name=VantraLoom\n");
    text += QStringLiteral("Comment=Supervise coding agents on your Hosts\n");
    text += QStringLiteral("Exec=") + quotedExecArgument(executable) + QLatin1Char('\n');
    text += QStringLiteral("TryExec=") + escapedString(executable) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + escapedString(DesktopIdentity::iconPath()) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

} // namespace vl
