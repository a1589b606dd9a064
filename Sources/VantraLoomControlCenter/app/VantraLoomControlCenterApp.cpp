#include "app/VantraLoomControlCenterApp.h"

#include "BuildConfig.h"
#include "app/AgentRecord.h"
#include "app/ControlCenterModel.h"
#include "infrastructure/CheckAppUpdateButton.h"
#include "navigator/ControlCenterView.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaMethod>
#include <QWidget>

namespace vl {

namespace {

bool invoke(QObject* target, const char* action) {
    const QByteArray signature = QByteArray(action) + "()";
    const int index = target->metaObject()->indexOfMethod(signature.constData());
    if (index < 0)
        return false;
    return target->metaObject()->method(index).invoke(target, Qt::DirectConnection);
}

// New and the desktop act from whichever window is in front (terminal windows have no menu
// bar); the session commands keep to the main window, since the navigator window carries the same
// shortcuts itself and two application-wide owners of one key would cancel each other out.
QAction* addCommand(QMenu* menu, const QString& title, const QKeySequence& keys, Qt::ShortcutContext context,
                    std::function<void()> run) {
    QAction* action = menu->addAction(title);
    action->setShortcut(keys);
    action->setShortcutContext(context);
    QObject::connect(action, &QAction::triggered, menu, [run = std::move(run)] { run(); });
    return action;
}

} // namespace

QString VantraLoomControlCenterApp::menuBarSymbol(const QList<AgentRecord>& agents) {
    for (const AgentRecord& agent : agents)
        if (AgentRecord::needsAttention(agent.status))
            return QStringLiteral("exclamationmark.circle.fill");
    return QStringLiteral("point.3.connected.trianglepath.dotted");
}

bool VantraLoomControlCenterApp::sendAction(const char* action) {
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (invoke(widget, action))
            return true;
    if (QWidget* window = QApplication::activeWindow())
        return invoke(window, action);
    return false;
}

void VantraLoomControlCenterApp::installMenuCommands(QMenuBar* menuBar, const Commands& commands) {
    ControlCenterModel* model = commands.model;
    ControlCenterView* view = commands.view;

    QMenu* appMenu = menuBar->addMenu(QStringLiteral("VantraLoom"));
    appMenu->addAction(QStringLiteral("关于 VantraLoom"), menuBar, [menuBar] {
        QMessageBox::about(menuBar->window(), QStringLiteral("关于 VantraLoom"),
                           QStringLiteral("VantraLoom %1 (%2)")
                               .arg(QStringLiteral(VL_VERSION), QStringLiteral(VL_BUILD_NUMBER)));
    });
    if (commands.updater)
        appMenu->addAction(new CheckAppUpdateButton(*commands.updater, appMenu));
    appMenu->addSeparator();
    if (commands.openSettings)
        appMenu->addAction(QStringLiteral("设置…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
                           commands.openSettings);
    appMenu->addSeparator();
    appMenu->addAction(QStringLiteral("退出 VantraLoom"), QKeySequence(Qt::CTRL | Qt::Key_Q), qApp,
                       &QCoreApplication::quit);

    QMenu* fileMenu = menuBar->addMenu(QStringLiteral("文件"));
    if (view)
        addCommand(fileMenu, QStringLiteral("新建对话…"), QKeySequence(Qt::CTRL | Qt::Key_N),
                   Qt::ApplicationShortcut, [view] { view->newSession(); });

    QMenu* viewMenu = menuBar->addMenu(QStringLiteral("显示"));
    addCommand(viewMenu, QStringLiteral("打开当前 Host 的远程桌面"),
               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), Qt::ApplicationShortcut,
               [model] { model->openDesktop(); });
    addCommand(viewMenu, QStringLiteral("在终端中打开此会话"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T),
               Qt::WindowShortcut, [] { sendAction("showTerminalForSession"); });
    addCommand(viewMenu, QStringLiteral("在对话中打开此会话"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D),
               Qt::WindowShortcut, [] { sendAction("showChatForSession"); });
    addCommand(viewMenu, QStringLiteral("查看此会话的改动"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G),
               Qt::WindowShortcut, [] { sendAction("showChangesForSession"); });
    viewMenu->addSeparator();
    addCommand(viewMenu, QStringLiteral("下一个会话"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Down),
               Qt::WindowShortcut, [] { sendAction("selectNextSession"); });
    addCommand(viewMenu, QStringLiteral("上一个会话"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Up),
               Qt::WindowShortcut, [] { sendAction("selectPreviousSession"); });
}

} // namespace vl
