#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace vl {

class ActivityIndicator;
class LoginLaunchSettings;

// The launch-at-login rows of a settings form: the toggle, a progress indicator while a change
// runs, the status line, the button for an approval the system waits for, and the last error.
// Re-reads the state whenever it is shown and whenever the application becomes active.
class LoginLaunchSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit LoginLaunchSettingsView(LoginLaunchSettings& settings, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    LoginLaunchSettings& m_settings;
    QCheckBox* m_toggle;
    ActivityIndicator* m_progress;
    QLabel* m_description;
    QPushButton* m_openSettings;
    QLabel* m_error;
};

} // namespace vl
