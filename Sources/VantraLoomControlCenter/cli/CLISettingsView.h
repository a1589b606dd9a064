#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace vl {

class ActivityIndicator;
class CLIConnectionSource;
class FormSection;
class MacCLIInstaller;

// The companion-tool settings page: the tool's state and actions (through the manager), the active
// connection written into the tool's settings, a new pairing of this computer shown in the pairing
// sheet, and the local Host agent's buttons.
class CLISettingsView : public QWidget {
    Q_OBJECT
public:
    // Shows a pairing sheet for a code and returns when it is closed; tests answer for the user.
    using SheetPresenter = std::function<void(QWidget* parent, const QString& code)>;

    CLISettingsView(MacCLIInstaller& installer, CLIConnectionSource& model, QWidget* parent = nullptr);

    void setSheetPresenter(SheetPresenter presenter) { m_presentSheet = std::move(presenter); }

    const std::optional<QString>& message() const { return m_message; }

    void exportConnection();
    void createPairing();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    MacCLIInstaller& m_installer;
    CLIConnectionSource& m_model;
    SheetPresenter m_presentSheet;
    std::optional<QString> m_message;

    QWidget* m_shippedVersionRow;
    QLabel* m_shippedVersion;
    QWidget* m_shippedTextRow;
    QWidget* m_shippedButtonsRow;
    QPushButton* m_export;
    QPushButton* m_remove;
    QWidget* m_toolRow;
    QLabel* m_toolVersion;
    QWidget* m_toolPathRow;
    QLabel* m_toolPath;
    QWidget* m_nodeRow;
    QLabel* m_nodeVersion;
    QWidget* m_nodePathRow;
    QLabel* m_nodePath;
    QWidget* m_progressRow;
    QLabel* m_status;
    QPushButton* m_check;
    QPushButton* m_install;

    QWidget* m_profileRow;
    QLabel* m_profileName;
    QWidget* m_useProfileRow;
    QPushButton* m_useProfile;
    QWidget* m_noProfileRow;
    QWidget* m_messageRow;
    QLabel* m_messageLabel;

    QPushButton* m_pair;
    QLabel* m_hostStatus;
    QPushButton* m_hostStart;
    QPushButton* m_hostRestart;
};

} // namespace vl
