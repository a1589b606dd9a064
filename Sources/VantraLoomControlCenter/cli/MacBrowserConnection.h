#pragma once

#include "cli/CLIInstallation.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace vl {

// Runs the browser-assist bridge script (Browser/bridge.mjs of the application's resources) with
// the Node.js that discovery finds, or the runtime shipped with the application when it finds none.
class MacBrowserConnection {
public:
    CLIInstallation installation;
    // The application's resources folder.
    QString resources;

    MacBrowserConnection(CLIInstallation installation, QString resources);
    // For the current user and this application.
    static MacBrowserConnection standard();

    // Node.js, the script, then `arguments` unchanged. Runs discovery (blocking); throws
    // CLIInstallationError when no Node.js or no script is there.
    QStringList command(const QStringList& arguments) const;
    // The script's one JSON object. Blocks up to 25 seconds after discovery: never on the main thread.
    QJsonObject run(const QStringList& arguments) const;
    // "install", ignoring the outcome. Blocking.
    void prepare() const;

    // The page's status line for a "status" reply.
    static QString statusText(const QJsonObject& reply);

    static constexpr double timeout = 25.0;
};

} // namespace vl
