#pragma once

#include <QIcon>
#include <QString>

namespace vl {

// The application's identity on the desktop: the name of its desktop entry, which is also the
// name of its icon in the icon theme (both installed by `cmake --install` under share/). The
// window list, notifications and the login entry name the application by it.
class DesktopIdentity {
public:
    static inline const QString name = QStringLiteral("dev.vantraloom.controlcenter");

    // Sets the application's desktop file name and the windows' icon. Called once, right after
    // the application object is made.
    static void apply();

    // Whether the icon theme has the installed icon.
    static bool iconInstalled();
    // The icon among the resources (an uninstalled build has no other).
    static QString iconFile();
    // The icon from the theme when installed, else the resources' copy.
    static QIcon icon();
    // What an Icon key or a notification's icon names: the theme icon when installed, else the
    // resources' file (as a path, or as a file URL for a notification server).
    static QString iconPath();
    static QString notificationIcon();
};

} // namespace vl
