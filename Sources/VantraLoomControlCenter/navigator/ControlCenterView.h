#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QVBoxLayout;
class QPushButton;
class QFrame;
class QToolButton;

namespace vl {

class AgentListModel;
class AgentListView;
class ControlCenterModel;
struct AgentRecord;

// The main window's one view (also the tray's window): a header with the title, a summary of the
// agents' states and the commands; the Host tabs (this computer and each profile); the agent list
// of the selected Host, or a loading, empty or error panel; and a footer with the hub or relay
// status and Quit. It holds no state of its own: it renders the model and calls its operations.
class ControlCenterView : public QWidget {
    Q_OBJECT
public:
    explicit ControlCenterView(ControlCenterModel* model, QWidget* parent = nullptr);

    // Opens a window of the application by its identifier ("connection-settings", ...).
    std::function<void(const QString& identifier)> openWindow;

    // The English one-line summary of the agents' states.
    static QString statusLine(const QList<AgentRecord>& agents);
    // Prepares the new-session workflow and opens its window ("new-session", one for the
    // application), or a window that says why none can be made. A running creation's window is
    // brought forward instead.
    static void openNewSession(ControlCenterModel& model, QWidget* parent);
    // The window the open new-session window stands over (it is not owned by it), if both exist.
    static QWidget* newSessionOpener();
    // openNewSession from this view: the header button, the empty panel and the New command.
    void newSession();

    // The sessions button: the navigator in navigator mode, else the main window brought forward.
    void showSessions();
    QToolButton* navigatorButton() const { return m_navigatorButton; }
    // The agent rows of the selected Host, and the page of the content area shown now.
    AgentListView* agentList() const { return m_list; }
    QWidget* currentContent() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Opens the relay-topology popover under the button; dismissing it unchecks the button.
    void showTopology(QToolButton* button);
    bool navigatorMode() const;
    void updateNavigatorButton();
    void rebuildTabs();
    void updateContent();
    void updateFooter();
    QWidget* emptyPanel(const QString& symbol, const QString& title, const QString& detail, bool canCreate);
    static QWidget* loadingBars();

    ControlCenterModel* m_model;
    QLabel* m_statusLine = nullptr;
    QHBoxLayout* m_tabs = nullptr;
    QStackedWidget* m_content = nullptr;
    QWidget* m_loadingPage = nullptr;
    QWidget* m_emptyPage = nullptr;
    QWidget* m_errorPage = nullptr;
    AgentListModel* m_agents = nullptr;
    AgentListView* m_list = nullptr;
    QLabel* m_hubDot = nullptr;
    QLabel* m_hubStatus = nullptr;
    QPointer<QFrame> m_topologyPopover;
    QPointer<QToolButton> m_topologyButton;
    QToolButton* m_navigatorButton = nullptr;
};

} // namespace vl
