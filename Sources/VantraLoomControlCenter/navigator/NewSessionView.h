#pragma once

#include <QDialog>
#include <QPointer>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vl {

class ActivityIndicator;
class MacSessionCreation;

// The new-session window over one workflow: where the session goes, the Host's agents, the
// working folder, the workflow's error and the two buttons. Escape cancels, Return creates. It
// starts the workflow when shown and gives it up when it goes away, however that happens.
class NewSessionView : public QDialog {
    Q_OBJECT

public:
    explicit NewSessionView(MacSessionCreation* creator, QWidget* parent = nullptr);
    ~NewSessionView() override;

    QComboBox* agentPicker() const { return m_agent; }
    QLineEdit* directoryField() const { return m_directory; }
    QLabel* errorLabel() const { return m_error; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* createButton() const { return m_create; }

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void render();

    // The model replaces its workflow on its own schedule; a window left over never calls a gone one.
    QPointer<MacSessionCreation> m_creator;
    int m_lastPhase = -1;
    QWidget* m_loading = nullptr;
    QComboBox* m_agent = nullptr;
    QLineEdit* m_directory = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_create = nullptr;
    ActivityIndicator* m_createSpinner = nullptr;
};

} // namespace vl
