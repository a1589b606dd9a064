#pragma once

#include "platform/FolderOpener.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace vl {

class ActivityIndicator;
class AppDiagnostics;

// The settings page of the diagnostic log: what it holds and for how long, its folder (shown,
// opened in the file manager) and the export of all log files into one file.
class DiagnosticsSettingsView : public QWidget {
    Q_OBJECT
public:
    // Asks the user where to export; nothing when they cancel.
    using DestinationChooser = std::function<std::optional<QString>(QWidget* parent)>;

    explicit DiagnosticsSettingsView(AppDiagnostics& log, QWidget* parent = nullptr);

    // The save dialog by default; tests answer for the user.
    void setDestinationChooser(DestinationChooser chooser) { m_chooser = std::move(chooser); }

    bool isExporting() const { return m_exporting; }
    const std::optional<QString>& result() const { return m_result; }
    // What "打开日志文件夹" runs; tests replace the program.
    FolderOpener& folderOpener() { return m_opener; }
    // Why the folder did not open the last time, shown under the buttons.
    const std::optional<QString>& openFailure() const { return m_openFailure; }

signals:
    // After every finished export.
    void exportFinished();
    // Once the opener has answered, whatever it answered.
    void folderOpened();

private:
    void openFolder();
    void exportLogs();
    void refresh();

    AppDiagnostics& m_log;
    DestinationChooser m_chooser;
    std::optional<QString> m_result;
    bool m_exporting = false;
    FolderOpener m_opener;
    std::optional<QString> m_openFailure;
    QPushButton* m_export;
    ActivityIndicator* m_progress;
    QWidget* m_resultRow;
    QLabel* m_resultLabel;
    QWidget* m_openFailureRow;
    QLabel* m_openFailureLabel;
};

} // namespace vl
