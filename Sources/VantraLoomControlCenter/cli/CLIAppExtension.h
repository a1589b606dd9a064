#pragma once

#include "cli/CLIDiscovery.h"
#include "cli/CLIInstallation.h"

#include <QString>

#include <optional>

namespace vl {

// The companion tool that ships with the application (Runtime/ in its resources), offered as the
// user's `vl` command through a small launcher and the command link ~/.local/bin/vl.
class CLIAppExtension {
public:
    CLIInstallation installation;
    // The application's resources folder.
    QString bundle;

    CLIAppExtension(CLIInstallation installation, QString bundle);

    // The command link holds exactly the application launcher's path.
    bool isExported() const;
    // The version of the shipped tool; none when its files are incomplete. Read afresh each time.
    std::optional<QString> version() const;
    // Writes the launcher and points the command link at it. Blocks up to 30 seconds.
    CLIDiscovery::Program exportCommand() const;
    // Deletes the command link when it is the application's; anything else is left alone.
    void remove() const;

    // The shipped runtime folder, with a trailing "/".
    QString runtimeFolder() const;
    // The launcher script for the current bundle.
    QString launcherScript() const;
};

} // namespace vl
