#pragma once

#include <QString>

namespace vl {

// The folders the application keeps its files in. Each answer reads the environment when it is
// asked, so a test (or a user) that points HOME or the XDG folders elsewhere is followed at once.
class Paths {
public:
    // $HOME when set, else the passwd entry's home folder.
    static QString homeDirectory();
    // ~/.vantraloom, shared with the companion tool.
    static QString vantraloomDirectory();
    // $XDG_DATA_HOME/VantraLoom (default ~/.local/share/VantraLoom).
    static QString applicationSupportDirectory();
    // $XDG_STATE_HOME/VantraLoom/logs (default ~/.local/state/VantraLoom/logs).
    static QString logsDirectory();
    // $XDG_CONFIG_HOME (default ~/.config), the base of the autostart folder and of the settings file.
    static QString configDirectory();

    // The application's resources: Resources/ beside the executable in a build tree, else
    // share/vantraloom/ of the installed tree the executable sits in.
    static QString resourcesDirectory();

    Paths() = delete;
};

} // namespace vl
