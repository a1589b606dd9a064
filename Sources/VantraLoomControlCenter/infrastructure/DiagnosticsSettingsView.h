#pragma once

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

signals:
    // After every finished export.
    void exportFinished();

private:
    void exportLogs();
    void refresh();

    AppDiagnostics& m_log;
    DestinationChooser m_chooser;
    std::optional<QString> m_result;
    bool m_exporting = false;
    QPushButton* m_export;
    ActivityIndicator* m_progress;
    QWidget* m_resultRow;
    QLabel* m_resultLabel;
};

} // namespace vl
