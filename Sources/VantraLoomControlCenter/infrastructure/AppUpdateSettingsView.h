#pragma once

#include <QDateTime>
#include <QLocale>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace vl {

class MacAppUpdater;

// The software update section of the settings window: version, status line, last check, the
// check button, the download page link and the two automatic-update toggles.
class AppUpdateSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit AppUpdateSettingsView(MacAppUpdater& updater, QWidget* parent = nullptr);

    // The locale's short date and short time, without seconds.
    static QString shortDateTime(const QDateTime& time, const QLocale& locale);

private:
    void refresh();

    MacAppUpdater& m_updater;
    QLabel* m_version;
    QLabel* m_status;
    QWidget* m_lastCheckedRow;
    QLabel* m_lastChecked;
    QPushButton* m_check;
    QCheckBox* m_automaticChecks;
    QCheckBox* m_automaticInstallation;
};

} // namespace vl
