#pragma once

#include "app/ControlCenterModel.h"
#include "navigator/SessionDirectory.h"
#include "navigator/SessionNavigatorController.h"

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSplitter;
class QToolBar;

namespace vl {

class SessionSidebarList;
class SessionSidebarModel;
class TerminalSessionController;

// What the navigator's sidebar, host picker and placeholder show, and the user's requests they
// report. The views only read it; the window writes it from the model and the controller.
class SessionNavigatorState : public QObject {
    Q_OBJECT

public:
    struct Host {
        QString id; // "local" or the profile's upper-case UUID
        std::optional<QUuid> profileID;
        QString title;
        bool operator==(const Host&) const = default;
    };
    using Placeholder = SessionNavigatorController<TerminalSessionController>::Placeholder;

    QList<SessionDirectory::Group> groups;
    QList<Host> hosts;
    QString activeHostID = QStringLiteral("local");
    ControlCenterModel::LoadState listState = ControlCenterModel::LoadState::loading();
    std::optional<QString> selectedRowID;
    std::optional<Placeholder> placeholder = Placeholder::empty();

    // A row chosen in the list (true: with the keyboard).
    std::function<void(const SessionDirectory::Row&, bool byKeyboard)> choose;
    std::function<void(const QString& hostID)> chooseHost;
    std::function<void()> refresh;
    // Opens the new-session workflow for the current Host.
    std::function<void()> newSession;

    // The rows of all groups, in group order.
    QList<SessionDirectory::Row> rows() const;
    std::optional<SessionDirectory::Row> row(const QString& id) const;

signals:
    // Some field changed; the views redraw what differs.
    void changed();
};

// The navigator's sidebar: host picker (only with two or more Hosts), the grouped session list
// and a footer with the new-session and refresh buttons. The list's selection is written only
// from the state: clicks and keys are reported as requests.
class SessionNavigatorSidebar : public QWidget {
    Q_OBJECT

public:
    explicit SessionNavigatorSidebar(SessionNavigatorState& state, QWidget* parent = nullptr);

    QComboBox* hostPicker() const { return m_hostPicker; }
    SessionSidebarList* list() const { return m_list; }
    // What lies over an empty list: the progress indicator or the text.
    QProgressBar* listProgress() const { return m_progress; }
    QLabel* listMessage() const { return m_message; }
    QToolButton* newSessionButton() const { return m_newSession; }
    QToolButton* refreshButton() const { return m_refresh; }
    // How often the picker's items were built (they are kept while ids and titles stay).
    int hostPickerBuilds() const { return m_pickerBuilds; }

    // The second line of a row: the status label and the start of the preview.
    static QString secondLine(const AgentRecord& agent);
    // The colour of a status dot.
    static QColor statusColor(const QString& status, const QPalette& palette);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();
    void updatePicker();
    void updateList();
    void updateOverlay();
    void applySelection();
    void selectionRequested();
    void request(const QString& id, bool byKeyboard);

    SessionNavigatorState& m_state;
    QComboBox* m_hostPicker;
    SessionSidebarModel* m_model;
    SessionSidebarList* m_list;
    QWidget* m_overlay;
    QProgressBar* m_progress;
    QLabel* m_message;
    QToolButton* m_newSession;
    QToolButton* m_refresh;
    bool m_applying = false;
    int m_pickerBuilds = 0;
};

// What the detail pane shows while no session is: opening, failed, or nothing chosen.
class SessionNavigatorPlaceholderView : public QWidget {
    Q_OBJECT

public:
    explicit SessionNavigatorPlaceholderView(SessionNavigatorState& state, QWidget* parent = nullptr);

    // The page shown now: "none", "opening", "failed" or "empty".
    QString page() const;
    QLabel* openingLabel() const { return m_opening; }
    QLabel* messageTitle() const { return m_title; }
    QLabel* messageDetail() const { return m_detail; }

private:
    void update();

    SessionNavigatorState& m_state;
    QStackedWidget* m_pages;
    QLabel* m_opening;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_detail;
    // The placeholder the page shows; none before the first update.
    std::optional<std::optional<SessionNavigatorState::Placeholder>> m_shown;
};

// The session navigator: one window in which the user goes through the sessions of the selected
// Host. The sidebar follows the model; the detail pane shows one live session or a placeholder;
// the four most recently shown sessions stay connected.
//
// The model decides when a session is made and hands it over through expect/insert (or reveal
// for a cached one); the window only shows, caches and closes sessions.
class SessionNavigatorWindow : public QMainWindow {
    Q_OBJECT

public:
    using Controller = SessionNavigatorController<TerminalSessionController>;
    static inline const QString defaultsName = QStringLiteral("VantraLoomSessionNavigator");

    explicit SessionNavigatorWindow(ControlCenterModel& model, UserDefaults& defaults,
                                    QWidget* parent = nullptr);
    ~SessionNavigatorWindow() override;

    // ---- what the model calls
    void expect(const QString& key, const std::optional<QUuid>& profileID, const AgentRecord& agent);
    void insert(std::unique_ptr<TerminalSessionController> session);
    bool reveal(const QString& key, const std::optional<ConnectionSettings>& connection,
                const std::optional<MacNotificationRoute>& route);
    void fail(const QString& key, const QString& message);
    // Sessions of standalone windows, from the back-most to the front-most.
    void adopt(std::vector<std::unique_ptr<TerminalSessionController>> sessions);
    // Hands the visible session back, closes the others and the window.
    std::unique_ptr<TerminalSessionController> releaseVisible();
    void closeSessions(const QUuid& profileID);
    // The live sessions, most recently shown first (the model disconnects them at termination).
    const std::vector<std::unique_ptr<TerminalSessionController>>& liveSessions() const;

    // ---- menu commands (invokable: the menu sends them along the focus chain by name)
    Q_INVOKABLE void selectNextSession();
    Q_INVOKABLE void selectPreviousSession();
    Q_INVOKABLE void showTerminalForSession();
    Q_INVOKABLE void showChatForSession();
    Q_INVOKABLE void showChangesForSession();

    const Controller& controller() const { return m_controller; }
    SessionNavigatorState& state() { return m_state; }
    SessionNavigatorSidebar* sidebar() const { return m_sidebar; }
    SessionNavigatorPlaceholderView* placeholderView() const { return m_placeholder; }
    QSplitter* splitter() const { return m_splitter; }
    // The toolbar item that shows or hides the sidebar.
    QAction* toggleSidebarAction() const { return m_toggleSidebar; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void bind();
    void updateHosts();
    void mirrorController();
    void showInDetail(TerminalSessionController* session);
    void bringForward();
    bool sidebarAllowsFocus() const;
    void saveGeometryToDefaults();

    QPointer<ControlCenterModel> m_model;
    UserDefaults& m_defaults;
    SessionNavigatorState m_state;
    Controller m_controller;
    QSplitter* m_splitter;
    QToolBar* m_toolbar;
    QAction* m_toggleSidebar;
    SessionNavigatorSidebar* m_sidebar;
    QWidget* m_detail;
    SessionNavigatorPlaceholderView* m_placeholder;
    QPointer<QWidget> m_shownView;
};

} // namespace vl
