#pragma once

#include "cli/MacBrowserConnection.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace vl {

// The "Chrome 插件" settings page: the bridge's status, install and check, the extension folder and
// Chrome's extension management page. Shown pages check once on their own.
class BrowserSettingsView : public QWidget {
    Q_OBJECT
public:
    // Starts Chrome with an address; false when no Chrome is installed.
    using ChromeLauncher = std::function<bool(const QString& address)>;

    explicit BrowserSettingsView(MacBrowserConnection connection = MacBrowserConnection::standard(),
                                 QWidget* parent = nullptr);

    void setChromeLauncher(ChromeLauncher launcher) { m_launchChrome = std::move(launcher); }

    const QString& status() const { return m_status; }
    bool busy() const { return m_busy; }
    bool checked() const { return m_checked; }

    void perform(bool install);
    void openChrome();
    void openExtensionFolder();

    // google-chrome-stable, google-chrome or chromium from PATH, started detached.
    static bool launchInstalledChrome(const QString& address);

signals:
    // After a check or installation started here has applied its result.
    void finished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    MacBrowserConnection m_connection;
    ChromeLauncher m_launchChrome = launchInstalledChrome;
    QString m_status = QStringLiteral("正在检测…");
    bool m_busy = false;
    bool m_checked = false;
    QLabel* m_statusLabel;
    QWidget* m_actions;
};

} // namespace vl
