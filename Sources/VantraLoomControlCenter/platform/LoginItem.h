#pragma once

#include <QString>

namespace vl {

// Starting the application when the user logs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/) whose Exec line runs this executable. The desktop session reads
// it at login; nothing has to approve it, so of the login-item states only "enabled" and "not
// registered" occur here.
class LoginItem {
public:
    // The values keep the numbers of the login-item status the settings use.
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    // $XDG_CONFIG_HOME/autostart/vantraloom-controlcenter.desktop
    static QString defaultEntryPath();

    // The entry at `entryPath`, starting `executable` (default: the running executable).
    explicit LoginItem(QString entryPath = defaultEntryPath(), QString executable = {});

    // Enabled when the entry exists and is not switched off (Hidden=true or
    // X-GNOME-Autostart-enabled=false, as desktop settings tools leave it).
    Status status() const;
    // Writes the entry (atomically, creating the autostart folder). Throws PlatformFailure.
    void registerItem() const;
    // Removes the entry; nothing to do when it is absent. Throws PlatformFailure.
    void unregisterItem() const;

    // The entry's text for `executable`.
    static QByteArray entryText(const QString& executable);
    // `argument` quoted for an Exec key: in double quotes with ", `, $ and \ escaped, then with the
    // string escapes of the key's value (\\ for a backslash) and %% for a percent sign.
    static QString quotedExecArgument(const QString& argument);

    const QString& entryPath() const { return m_entryPath; }
    const QString& executable() const { return m_executable; }

private:
    QString m_entryPath;
    QString m_executable;
};

} // namespace vl
