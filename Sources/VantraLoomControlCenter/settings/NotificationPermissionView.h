#pragma once

#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace vl {

class MacNotificationCoordinator;

// The system notification permission as the coordinator last read it, its delivery error when
// there is one, and a button that opens the desktop's notification settings.
class NotificationPermissionView : public QWidget {
    Q_OBJECT
public:
    explicit NotificationPermissionView(MacNotificationCoordinator& coordinator, QWidget* parent = nullptr);

    // The fixed command that opens the desktop's notification settings: the first of
    // "gnome-control-center notifications" and "systemsettings kcm_notifications" whose program is
    // on PATH; nothing when neither is.
    static std::optional<QStringList> settingsCommand();

    QLabel* statusLabel() const { return m_status; }
    QLabel* errorLabel() const { return m_error; }
    QPushButton* openSettingsButton() const { return m_open; }

private:
    void update();

    MacNotificationCoordinator& m_coordinator;
    QLabel* m_status;
    QLabel* m_error;
    QPushButton* m_open;
};

} // namespace vl
