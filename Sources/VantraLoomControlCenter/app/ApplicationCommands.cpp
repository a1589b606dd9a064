#include "app/ApplicationCommands.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QWidget>

namespace vl {

namespace {

const char* const attachedProperty = "vl.applicationCommands";

QString objectNameOf(ApplicationCommands::Command command) {
    return QStringLiteral("applicationCommand.%1").arg(int(command));
}

bool invoke(QObject* target, const char* action) {
    const QByteArray signature = QByteArray(action) + "()";
    const int index = target->metaObject()->indexOfMethod(signature.constData());
    if (index < 0) {
        return false;
    }
    return target->metaObject()->method(index).invoke(target, Qt::DirectConnection);
}

// Application windows; menus, tooltips, dialogs and other transient windows carry no commands.
bool carriesCommands(const QWidget* widget) {
    if (!widget->isWindow()) {
        return false;
    }
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Window || type == Qt::Widget;
}

} // namespace

const QList<ApplicationCommands::Entry>& ApplicationCommands::table() {
    using Keys = QList<QKeySequence>;
    static const QList<Entry> entries{
        {Command::newSession, QStringLiteral("新建对话…"),
         Keys{QKeySequence(Qt::CTRL | Qt::Key_N), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)}},
        {Command::settings, QStringLiteral("设置…"),
         Keys{QKeySequence(Qt::CTRL | Qt::Key_Comma), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Comma)}},
        {Command::quit, QStringLiteral("退出 VantraLoom"),
         Keys{QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Q)}},
        {Command::desktop, QStringLiteral("打开当前 Host 的远程桌面"),
         Keys{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R)}},
        {Command::showTerminal, QStringLiteral("在终端中打开此会话"),
         Keys{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T)}, "showTerminalForSession"},
        {Command::showChat, QStringLiteral("在对话中打开此会话"),
         Keys{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D)}, "showChatForSession"},
        {Command::showChanges, QStringLiteral("查看此会话的改动"),
         Keys{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G)}, "showChangesForSession"},
        {Command::nextSession, QStringLiteral("下一个会话"),
         Keys{QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Down)}, "selectNextSession"},
        {Command::previousSession, QStringLiteral("上一个会话"),
         Keys{QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Up)}, "selectPreviousSession"},
    };
    return entries;
}

const ApplicationCommands::Entry& ApplicationCommands::entry(Command command) {
    for (const Entry& entry : table()) {
        if (entry.command == command) {
            return entry;
        }
    }
    Q_UNREACHABLE();
}

ApplicationCommands::ApplicationCommands(Handlers handlers, QObject* parent)
    : QObject(parent), m_handlers(std::move(handlers)) {}

ApplicationCommands::~ApplicationCommands() = default;

void ApplicationCommands::attach(QWidget* window) {
    if (!window || window->property(attachedProperty).toBool()) {
        return;
    }
    window->setProperty(attachedProperty, true);
    QPointer<ApplicationCommands> self(this);
    for (const Entry& entry : table()) {
        auto* action = new QAction(entry.title, window);
        action->setObjectName(objectNameOf(entry.command));
        action->setShortcuts(entry.keys);
        action->setShortcutContext(Qt::WindowShortcut);
        const Command command = entry.command;
        connect(action, &QAction::triggered, window, [self, command, window] {
            if (self) {
                self->run(ApplicationCommands::entry(command), window);
            }
        });
        window->addAction(action);
    }
}

void ApplicationCommands::attachToEveryWindow() {
    qApp->installEventFilter(this);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (carriesCommands(window) && window->isVisible()) {
            attach(window);
        }
    }
}

bool ApplicationCommands::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (carriesCommands(widget)) {
            attach(widget);
        }
    }
    return QObject::eventFilter(watched, event);
}

QAction* ApplicationCommands::action(const QWidget* window, Command command) {
    if (!window) {
        return nullptr;
    }
    const QString name = objectNameOf(command);
    for (QAction* action : window->actions()) {
        if (action->objectName() == name) {
            return action;
        }
    }
    return nullptr;
}

void ApplicationCommands::addToMenu(QMenu* menu, QWidget* window, const QList<Command>& commands) {
    attach(window);
    for (const Command command : commands) {
        menu->addAction(action(window, command));
    }
    if (menu->property(attachedProperty).toBool()) {
        return;
    }
    menu->setProperty(attachedProperty, true);
    // Activation of the menu's own window may reach the application only after the click that
    // opened the menu; the commands keep to the window the user was in until then.
    connect(menu, &QMenu::aboutToShow, this, [this] {
        m_menuTarget = QApplication::activeWindow();
        m_menuOpen = true;
    });
    connect(menu, &QMenu::aboutToHide, this, [this] {
        m_menuOpen = false;
        // A chosen item is triggered after the menu hides, in the same event.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_menuOpen) {
                    m_menuTarget = nullptr;
                }
            },
            Qt::QueuedConnection);
    });
}

bool ApplicationCommands::sendAction(QWidget* window, const char* action) {
    if (!window) {
        return false;
    }
    for (QWidget* widget = window->focusWidget(); widget && widget != window;
         widget = widget->parentWidget()) {
        if (widget->window() == window && invoke(widget, action)) {
            return true;
        }
    }
    return invoke(window, action);
}

void ApplicationCommands::run(const Entry& entry, QWidget* window) {
    if (entry.responderAction) {
        QWidget* target = m_menuTarget ? m_menuTarget.data() : window;
        sendAction(target, entry.responderAction);
        return;
    }
    const auto call = [](const auto& handler, auto&&... arguments) {
        if (!handler) {
            qFatal("An application command has no handler");
        }
        handler(arguments...);
    };
    switch (entry.command) {
    case Command::newSession:
        // After the key or menu event: a new conversation asked from the new-conversation window
        // replaces that window, with the action that is being triggered in it.
        QMetaObject::invokeMethod(
            this,
            [this, call, target = QPointer<QWidget>(window)] {
                if (target) {
                    call(m_handlers.newSession, target.data());
                }
            },
            Qt::QueuedConnection);
        return;
    case Command::settings:
        call(m_handlers.openSettings);
        return;
    case Command::quit:
        call(m_handlers.quit);
        return;
    case Command::desktop:
        call(m_handlers.openDesktop);
        return;
    default:
        return;
    }
}

} // namespace vl
