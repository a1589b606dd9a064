#include "platform/DesktopIdentity.h"

#include "platform/Paths.h"

#include <QApplication>
#include <QUrl>

namespace vl {

void DesktopIdentity::apply() {
    QGuiApplication::setDesktopFileName(name);
    QApplication::setWindowIcon(icon());
}

bool DesktopIdentity::iconInstalled() {
    return QIcon::hasThemeIcon(name);
}

QString DesktopIdentity::iconFile() {
    return Paths::resourcesDirectory() + QStringLiteral("/Application/") + name + QStringLiteral(".svg");
}

QIcon DesktopIdentity::icon() {
    return QIcon::fromTheme(name, QIcon(iconFile()));
}

QString DesktopIdentity::iconPath() {
    return iconInstalled() ? name : iconFile();
}

QString DesktopIdentity::notificationIcon() {
    return iconInstalled() ? name : QUrl::fromLocalFile(iconFile()).toString();
}

} // namespace vl
