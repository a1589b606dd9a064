#pragma once

#include "cli/CLIDiscovery.h"

#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace vl {

// The companion tool's installation on this computer: the environment every child of the feature
// runs with, the managed installation in versioned releases, the user command link
// ~/.local/bin/vl and the PATH blocks of the shell start-up files.
class CLIInstallation {
public:
    // The user's home folder.
    QString home;
    // The variables to filter; none means this process's environment.
    std::optional<QMap<QString, QString>> sourceEnvironment;

    // Where the managed installation lives (the application's data folder + "/CLI").
    QString root;
    // The tools and servers an installation uses; tests point them at fakes.
    QString curlPath = QStringLiteral("/usr/bin/curl");
    QString tarPath = QStringLiteral("/usr/bin/tar");
    QString nodeDistributionServer = QStringLiteral("https://nodejs.org");
    QString npmRegistry = QStringLiteral("https://registry.npmjs.org/");
    // The Node.js build to download ("x64" or "arm64").
    QString architecture;
    // The login shells discovery asks; none means the user's own.
    std::optional<QStringList> discoveryShells;

    explicit CLIInstallation(QString home,
                             std::optional<QMap<QString, QString>> sourceEnvironment = std::nullopt);

    // An allow-listed copy of the source environment with HOME, PATH and LANG set. Read afresh at
    // every call.
    QMap<QString, QString> environment() const;
    // environment() with the PATH a program was found under, when it has one.
    QMap<QString, QString> environment(const CLIDiscovery::Program& program) const;

    // Reuses a working `vl` or installs the npm package into a new release and makes it current,
    // then ensures the command link and the shell PATH blocks. Blocks for minutes; `progress` is
    // called on the calling thread with each status text. Throws CLIInstallationError (or the
    // system's error) with the text to show.
    CLIDiscovery::Program install(bool force, const std::function<void(const QString&)>& progress) const;

    // Appends the PATH block to the zsh and bash start-up files that do not carry it yet.
    void configureShellPath() const;

    // The paths the two writers of the command link compare link destinations with, as texts.
    QString managedLauncherPath() const { return root + QStringLiteral("/current/launcher"); }
    QString appLauncherPath() const { return root + QStringLiteral("/app-launcher"); }
    QString commandLinkPath() const { return home + QStringLiteral("/.local/bin/vl"); }

    // The first line of `output` that is a whole version ("1.2.3", "1.2.3-beta.1"), if any.
    static std::optional<QString> validVersion(const QString& output);
    // `value` in single quotes for a generated sh script.
    static QString shellQuoted(const QString& value);
    // The stored destination of the symbolic link at `path`; none when it is not a link.
    static std::optional<QString> linkDestination(const QString& path);
    // Nothing at all at `path`, not even a broken link.
    static bool isFree(const QString& path);
    // The name and SHA-256 of the Node.js 24 archive for `architecture` in a checksum list.
    static std::pair<QString, QString> archive(const QString& checksums, const QString& architecture);

    // The names passed on from the source environment.
    static const QStringList& allowedVariables();
    // The folders PATH always ends with.
    static inline const QString fallbackPath =
        QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    static inline const QString pathMarker = QStringLiteral("# VantraLoom CLI PATH");

private:
    CLIDiscovery::Runtime downloadRuntime(const QString& folder) const;
    void download(const QString& url, const QString& destination, qint64 maxBytes) const;
};

} // namespace vl
