#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QMenu;
class QWidget;

namespace vl {

// The application's commands as one table that every top-level window carries: each window gets
// its own actions, so a key acts on the window it was pressed in. The session commands are
// responder actions: the focused widget, its parents or the window itself answers them (a terminal
// window, the navigator), and where none does nothing happens.
//
// Inside a terminal view plain Ctrl keys belong to the program, so each command has a key that
// works there too: the Ctrl+Shift keys, and the second keys of new conversation, settings and quit.
class ApplicationCommands : public QObject {
    Q_OBJECT

public:
    enum class Command {
        newSession,
        settings,
        quit,
        desktop,
        showTerminal,
        showChat,
        showChanges,
        nextSession,
        previousSession,
    };

    struct Entry {
        Command command;
        QString title;
        // The first key is the one menus show; every key works in every window.
        QList<QKeySequence> keys;
        // The responder action the command sends, or nullptr for the application's own commands.
        const char* responderAction = nullptr;
    };

    // Every command, in menu order.
    static const QList<Entry>& table();
    static const Entry& entry(Command command);

    struct Handlers {
        // Opens the new-conversation window over the given window.
        std::function<void(QWidget* window)> newSession;
        std::function<void()> openSettings;
        std::function<void()> openDesktop;
        std::function<void()> quit;
    };

    explicit ApplicationCommands(Handlers handlers, QObject* parent = nullptr);
    ~ApplicationCommands() override;

    // Gives the window its actions for the whole table (once per window).
    void attach(QWidget* window);
    // From now on every top-level window carries the table from the first time it is shown.
    void attachToEveryWindow();
    // The window's action of a command; nullptr before the window is attached.
    static QAction* action(const QWidget* window, Command command);

    // Adds the window's actions of these commands to a menu. While the menu is open its session
    // commands act on the window that was active before it opened.
    void addToMenu(QMenu* menu, QWidget* window, const QList<Command>& commands);

    // Sends a responder action to a window: its focused widget, that widget's parents, then the
    // window. Returns false, and does nothing, when none of them answers it.
    static bool sendAction(QWidget* window, const char* action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void run(const Entry& entry, QWidget* window);

    Handlers m_handlers;
    // The window that was active when an open menu was shown.
    QPointer<QWidget> m_menuTarget;
    bool m_menuOpen = false;
};

} // namespace vl
