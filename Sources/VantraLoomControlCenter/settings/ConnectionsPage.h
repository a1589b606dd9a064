#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "connections/MacConnectionTest.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <stop_token>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace vl {

class ControlCenterModel;
class FormSection;
class UserDefaults;

// How the connections page reaches what lies outside it; tests replace the dialogs and limits.
struct ConnectionsPageOptions {
    // The stored settings; the standard defaults when unset.
    UserDefaults* defaults = nullptr;
    // Time limits and diagnostics of the connection test.
    MacConnectionTestOptions test;
    // Asks for the companion tool's settings file; nothing when the user cancels.
    std::function<std::optional<QString>(QWidget* parent)> chooseFile;
    // Shows the removal confirmation; it answers through confirmRemoval() or dismissRemoval().
    std::function<void(QWidget* parent)> presentRemoval;
    // Moves the open sessions after a change of the window mode.
    std::function<void()> applySessionWindowMode;
    // The section of the active connection's relay topology; absent: none is shown.
    std::function<QWidget*(ControlCenterModel& model)> makeTopology;
};

// The first settings page: the saved connections beside the editor of one connection (test step by
// step, save, save and connect, remove, import, pairing code), launch at login and the general
// options of sessions and notifications. Every control runs on the main thread; a connection test
// may still be running when another profile is loaded, and only the result of the current test
// (the one whose token equals probeID) ever reaches the page.
class ConnectionsPage : public QWidget {
    Q_OBJECT
public:
    using Options = ConnectionsPageOptions;

    static inline const QString passwordLengthText =
        QStringLiteral("连接密码须为 1–256 个字符，请在服务端复制连接密码。");
    static inline const QString loadingText =
        QStringLiteral("正在读取密钥环连接…内网服务可独立运行。请解锁电脑并处理密钥环提示。");

    explicit ConnectionsPage(ControlCenterModel& model, Options options = {}, QWidget* parent = nullptr);
    ~ConnectionsPage() override;

    // ---- the editor's operations ----
    void cancelProbe();
    void edit(const ConnectionSettings& profile);
    void reset();
    void switchMode(bool direct);
    ConnectionSettings makeCandidate() const;
    void testConnection(bool saveAfter);
    void saveOnly();
    void importCLI(const std::optional<QString>& path);
    void chooseCLIFile();
    void reidentifyCertificate();
    void parsePairing();
    void requestRemoval();
    void confirmRemoval();
    void dismissRemoval();

    // ---- the view state ----
    const std::optional<QUuid>& editingID() const { return m_editingID; }
    bool direct() const { return m_direct; }
    bool useTLS() const { return m_useTLS; }
    bool checking() const { return m_checking; }
    const QUuid& probeID() const { return m_probeID; }
    const std::optional<QString>& connectionResult() const { return m_connectionResult; }
    bool connectionFailed() const { return m_connectionFailed; }
    const std::optional<QString>& message() const { return m_message; }
    const std::optional<QUuid>& removeID() const { return m_removeID; }
    QString editorHeader() const;

    // The controls, for the window and for tests.
    QLineEdit* nameField() const { return m_name; }
    QComboBox* modePicker() const { return m_mode; }
    QLineEdit* relayField() const { return m_relay; }
    QLineEdit* portField() const { return m_port; }
    QLineEdit* hostField() const { return m_host; }
    QLineEdit* secretField() const { return m_secret; }
    QLineEdit* fingerprintField() const { return m_fingerprint; }
    QToolButton* advancedToggle() const { return m_advancedToggle; }
    QCheckBox* tlsSwitch() const { return m_tls; }
    QLineEdit* rememberedFingerprintField() const { return m_remembered; }
    QPushButton* reidentifyButton() const { return m_reidentify; }
    QLineEdit* pairingField() const { return m_pairing; }
    QPushButton* testButton() const { return m_test; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* saveAndConnectButton() const { return m_saveConnect; }
    QPushButton* removeButton() const { return m_remove; }
    QPushButton* diagnosticsButton() const { return m_diagnostics; }
    QLabel* resultLabel() const { return m_result; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QLabel* hubStatusLabel() const { return m_hubStatus; }
    QWidget* form() const { return m_form; }
    FormSection* editorSection() const { return m_editorSection; }
    QWidget* topologySection() const { return m_topologySection; }
    // The buttons of the profile list, in list order.
    QList<QPushButton*> profileRows() const { return m_rows; }

    // The diagnostics page was asked for ("查看诊断日志").
    std::function<void()> showDiagnostics;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildSourceColumn();
    QWidget* buildForm();
    QWidget* buildGeneral();
    void rebuildRows();
    void render();
    void renderTopology();
    void setResult(std::optional<QString> text, bool failed);
    void setMessage(std::optional<QString> text);
    void setFingerprint(const QString& text);
    void finishTest(const QUuid& token, bool saveAfter, const ConnectionTestResult& result);
    void persist(const ConnectionSettings& tested);
    UserDefaults& defaults() const;

    ControlCenterModel& m_model;
    Options m_options;

    std::optional<QUuid> m_editingID;
    bool m_direct = true;
    bool m_useTLS = false;
    bool m_checking = false;
    QUuid m_probeID = QUuid::createUuid();
    // The running test: its context (destroying it abandons the test) and its stop request.
    QPointer<QObject> m_probeContext;
    std::stop_source m_probeStop;
    std::optional<QString> m_connectionResult;
    bool m_connectionFailed = false;
    std::optional<QString> m_message;
    std::optional<QUuid> m_removeID;
    QString m_lastWindowMode;
    bool m_lastNotifications = true;

    QVBoxLayout* m_rowsLayout = nullptr;
    QList<QPushButton*> m_rows;
    QLabel* m_messageLabel = nullptr;
    QLabel* m_hubStatus = nullptr;
    QWidget* m_form = nullptr;
    QWidget* m_topologySection = nullptr;
    QWidget* m_topologyContent = nullptr;
    FormSection* m_editorSection = nullptr;
    QLineEdit* m_name = nullptr;
    QComboBox* m_mode = nullptr;
    QLabel* m_relayLabel = nullptr;
    QLineEdit* m_relay = nullptr;
    QWidget* m_portRow = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_secret = nullptr;
    QWidget* m_fingerprintRow = nullptr;
    QLineEdit* m_fingerprint = nullptr;
    QWidget* m_directCaptionRow = nullptr;
    QWidget* m_advancedRow = nullptr;
    QToolButton* m_advancedToggle = nullptr;
    QWidget* m_advancedBox = nullptr;
    QCheckBox* m_tls = nullptr;
    QWidget* m_rememberedRow = nullptr;
    QLineEdit* m_remembered = nullptr;
    QPushButton* m_reidentify = nullptr;
    QPushButton* m_test = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_saveConnect = nullptr;
    QPushButton* m_remove = nullptr;
    QProgressBar* m_progress = nullptr;
    QWidget* m_progressRow = nullptr;
    QWidget* m_resultRow = nullptr;
    QWidget* m_diagnosticsRow = nullptr;
    QLabel* m_result = nullptr;
    QPushButton* m_diagnostics = nullptr;
    QLineEdit* m_pairing = nullptr;
    QLabel* m_settingsError = nullptr;
    bool m_syncingFingerprint = false;
};

} // namespace vl
