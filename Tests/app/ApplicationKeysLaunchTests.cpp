// The built program under a window manager, driven with real key events through the desktop
// helper: every key of the command table does what its item says in a standalone terminal window
// and in the navigator, and the Host gets no byte for it, while Ctrl+C, Ctrl+D, Ctrl+N and Ctrl+Q
// still reach the Host's program. With a tray on the session bus, closing the main window keeps the
// application running, a click on the icon brings the window back and the icon's menu quits. After
// a trip to the chat, the terminal window is the one it was and keeps the keyboard.
#include "BuiltProgram.h"
#include "Shared/profile/ConnectionSettings.h"
#include "Support/ChildTestProcess.h"
#include "Support/HelperProcess.h"
#include "Support/SampleRepository.h"
#include "Support/Snapshot.h"
#include "Support/StartupMessages.h"
#include "Support/TestChatHost.h"
#include "Support/TestRelayServer.h"
#include "Support/TestWorkspaceHost.h"
#include "Support/WindowManager.h"
#include "Support/X11Windows.h"
#include "navigator/SessionWindowMode.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/keysym.h>

using vl::MessagePackValue;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;

namespace {

MessagePackValue str(const QString& text) {
    return MessagePackValue::fromString(text);
}

// A tray on the session bus, as desktop panels provide one: the StatusNotifierWatcher that items
// register with. Qt's tray icon speaks to it when it is there.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)

public:
    QStringList items;

    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const { return items; }

    bool start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject("/StatusNotifierWatcher", this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                      QDBusConnection::ExportAllProperties) &&
               bus.registerService("org.kde.StatusNotifierWatcher");
    }

    // What a panel does on a click and on a menu choice.
    QDBusMessage activate(const QString& item) {
        QDBusMessage call = QDBusMessage::createMethodCall(item, "/StatusNotifierItem",
                                                           "org.kde.StatusNotifierItem", "Activate");
        call.setArguments({0, 0});
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 60000);
    }
    // The labels of the item's menu entries by id.
    QMap<int, QString> menuLabels(const QString& item) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties");
        QList<int> ids;
        for (int id = 1; id <= 200; ++id) {
            ids << id;
        }
        call.setArguments({QVariant::fromValue(ids), QStringList{"label"}});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
        QMap<int, QString> labels;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return labels;
        }
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            int id = 0;
            QVariantMap properties;
            list.beginStructure();
            list >> id >> properties;
            list.endStructure();
            labels.insert(id, properties.value("label").toString());
        }
        list.endArray();
        return labels;
    }
    QDBusMessage click(const QString& item, int id) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", "Event");
        call.setArguments(
            {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        items << service;
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

// The X desktop as the window manager keeps it: client windows, their titles and places, and the
// active one, read with the standard X tools.
struct Desktop {
    static QString run(const QString& program, const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LC_ALL", "C.UTF-8");
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    static QStringList ids(const QString& text) {
        QStringList found;
        auto matches = QRegularExpression("0x[0-9a-fA-F]+").globalMatch(text.section('#', 1));
        while (matches.hasNext()) {
            const QString id = matches.next().captured();
            if (id != "0x0") {
                found << id;
            }
        }
        return found;
    }
    static QStringList windows() { return ids(run("xprop", {"-root", "_NET_CLIENT_LIST"})); }
    static QString active() {
        const QStringList found = ids(run("xprop", {"-root", "_NET_ACTIVE_WINDOW"}));
        return found.isEmpty() ? QString() : found.first();
    }
    static QString title(const QString& id) {
        const auto match = QRegularExpression("= \"(.*)\"").match(run("xprop", {"-id", id, "_NET_WM_NAME"}));
        return match.hasMatch() ? match.captured(1) : QString();
    }
    // The first client window whose title starts with `prefix`, other than `except`.
    static QString find(const QString& prefix, const QStringList& except = {}) {
        for (const QString& id : windows()) {
            if (!except.contains(id) && title(id).startsWith(prefix)) {
                return id;
            }
        }
        return {};
    }
    // Waits until a client window whose title starts with `prefix` (other than `except`) is the
    // active one: its id, or an empty text when none became active in time.
    static QString waitForActive(const QString& prefix, int timeoutMs, const QStringList& except = {}) {
        QString found;
        const bool active = QTest::qWaitFor(
            [&] {
                found = find(prefix, except);
                return !found.isEmpty() && Desktop::active() == found;
            },
            timeoutMs);
        return active ? found : QString();
    }
    static QRect screen() { return geometryIn(run("xwininfo", {"-root"})); }
    static QRect geometry(const QString& id) { return geometryIn(run("xwininfo", {"-id", id})); }
    static QRect geometryIn(const QString& info) {
        const auto value = [&](const QString& label) {
            const auto match =
                QRegularExpression(QRegularExpression::escape(label) + ":\\s+(-?\\d+)").match(info);
            return match.hasMatch() ? match.captured(1).toInt() : 0;
        };
        return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                     value("Height"));
    }
};

// Mac virtual key codes, as the helper's wire carries them.
enum Key {
    keyD = 2,
    keyG = 5,
    keyX = 7,
    keyC = 8,
    keyQ = 12,
    keyR = 15,
    keyT = 17,
    key1 = 18,
    keyComma = 43,
    keyN = 45,
    keyShift = 56,
    keyAlt = 58,
    keyControl = 59,
    keyF4 = 118,
    keyDown = 125,
    keyUp = 126,
};

struct Combination {
    const char* name;
    QList<int> modifiers;
    int key;
};

class Driver {
public:
    vldtest::HelperProcess helper;

    void press(const Combination& combination) {
        QList<int> keys = combination.modifiers;
        keys << combination.key;
        for (int code : keys) {
            call({{"op", "key"}, {"code", code}, {"down", true}});
        }
        for (auto it = keys.crbegin(); it != keys.crend(); ++it) {
            call({{"op", "key"}, {"code", *it}, {"down", false}});
        }
    }
    void clickAt(QPointF point) {
        const QRect screen = Desktop::screen();
        call({{"op", "pointer"},
              {"x", point.x() / screen.width()},
              {"y", point.y() / screen.height()},
              {"action", "click"}});
    }
    QJsonObject call(const QJsonObject& request) {
        const QJsonObject reply = helper.call(QString::number(++m_id), request, 30000);
        EXPECT_TRUE(reply.value("ok").toBool()) << QJsonDocument(reply).toJson().toStdString();
        return reply;
    }

private:
    int m_id = 0;
};

Combination ctrlShift(const char* name, int key) {
    return {name, {keyControl, keyShift}, key};
}

// One Host with two sessions; session 7 works in a git repository and has a chat.
struct Host {
    TestRelayServer server;
    vltest::TestChatHost chat{server};
    vltest::SampleRepository repository;
    std::unique_ptr<vltest::TestWorkspaceHost> workspace;
    vl::ConnectionSettings profile{[this] {
        server.setSecret("pw");
        return server.profile(vl::ConnectionMode::direct);
    }()};

    Host() {
        vltest::TestChatHost::Conversation conversation;
        conversation.conversationId = "7";
        chat.conversations.append(conversation);
        MessagePackValue::Array sessions;
        for (const auto& [id, status, name] :
             {std::tuple{"7", "approval", "Fix the build"}, std::tuple{"8", "working", "Write docs"}}) {
            sessions.append(MessagePackValue::fromMap({{"sessionId", str(id)},
                                                       {"command", str("zsh")},
                                                       {"status", str(status)},
                                                       {"name", str(name)},
                                                       {"preview", str("last output line")}}));
        }
        server.answer("session_list", {{"t", str("session_list_result")},
                                       {"sessions", MessagePackValue::fromArray(sessions)}});
        workspace = std::make_unique<vltest::TestWorkspaceHost>(server, repository.root(), "7");
        server.on("attach", [](TestRelayConnection& connection, const MessagePackValue::Map& request) {
            const MessagePackValue value = request.value("sessionId");
            const QString id = value.asString() ? *value.asString() : QString();
            connection.sendControl({{"t", str("attach_ok")},
                                    {"sessionId", request.value("sessionId")},
                                    {"sid", MessagePackValue::fromInt(id.toInt())}});
            connection.sendPTYOutput(id.toInt(), "$ ");
        });
        profile.hostID = "studio";
        profile.hostName = "Studio";
    }

    // The program starts on this Host's profile, without notifications.
    void makeActive() const { vltest::saveActiveProfile(profile); }

    int attaches(const QString& sessionId) const {
        int count = 0;
        for (int i = 0; i < server.connectionCount(); ++i) {
            for (const auto& attach : server.connection(i)->controls("attach")) {
                count += attach.value("sessionId") == str(sessionId) ? 1 : 0;
            }
        }
        return count;
    }
    // Everything typed into a session (every session for -1), all connections together.
    QByteArray input(int sid = -1) const {
        QByteArray bytes;
        for (int i = 0; i < server.connectionCount(); ++i) {
            for (const TestRelayConnection::Frame& frame : server.connection(i)->received()) {
                if (frame.kind == TestRelayConnection::Frame::Kind::ptyInput &&
                    (sid < 0 || frame.sid == sid)) {
                    bytes += frame.data;
                }
            }
        }
        return bytes;
    }
};

// What each test of the program on a desktop of its own starts from: the window manager up, and
// the Host's profile the one the program starts on.
void prepareDesktop(vltest::WindowManager& manager, Host& host) {
    ASSERT_TRUE(manager.start()) << "openbox did not manage the display";
    ASSERT_TRUE(host.repository.isValid()) << host.repository.errorText().toStdString();
    host.makeActive();
}

// A session of the program: the main window up and active, then session 7 opened with a click on
// its row where the window shows it.
struct Program {
    Host& host;
    Driver& driver;
    QProcess program;
    QString mainWindow;
    QString sessionWindow; // where session 7 shows: its own window, or the navigator

    Program(Host& host, Driver& driver) : host(host), driver(driver) {}

    void openSession() {
        ASSERT_TRUE(vltest::startBuiltProgram(program, vltest::displayedProgramEnvironment()))
            << program.errorString().toStdString();
        mainWindow = Desktop::waitForActive("VantraLoom", 120000);
        ASSERT_FALSE(mainWindow.isEmpty()) << "no active main window";
        // The rows come in the list's order: session 7 needs attention and leads. A row is painted
        // only once the program has the Host's list, which no outside sign shows, so the click on
        // the first row's place in the main window is repeated until the Host sees the attach (a
        // click before the row is there does nothing).
        const int attaches = host.attaches("7");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QRect window = Desktop::geometry(mainWindow);
                driver.clickAt(QPointF(window.topLeft() + QPoint(160, 165)));
                return QTest::qWaitFor([&] { return host.attaches("7") > attaches; }, 3000);
            },
            60000))
            << "a click on the first row never opened session 7";
        ASSERT_EQ(host.attaches("7"), attaches + 1);
        sessionWindow = Desktop::waitForActive("Fix the build", 60000);
        ASSERT_FALSE(sessionWindow.isEmpty()) << "session 7 did not come up in an active window";
        typeMarkerUntilItArrives();
    }

    // Typing reaches the Host once the session is attached: a marker "x", until one arrives.
    void typeMarkerUntilItArrives() {
        const qsizetype before = host.input().size();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                driver.press({"x", {}, keyX});
                return QTest::qWaitFor([&] { return host.input().size() > before; }, 2000);
            },
            60000))
            << "typing never reached the Host";
    }

    // Makes `window` active again by clicking into its middle (the terminal).
    void focus(const QString& window) {
        if (Desktop::active() != window) {
            driver.clickAt(QRectF(Desktop::geometry(window)).center());
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == window; }, 30000));
    }

    // Types a plain "x": once it arrives, it must be all the Host got since `before` (input of
    // every session).
    void expectOnlyMarkerSince(qsizetype before, const char* after) {
        driver.press({"x", {}, keyX});
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.input().size() > before; }, 30000)) << after;
        EXPECT_EQ(host.input().mid(before), QByteArray("x")) << after;
    }
    // Presses `combination`, then the marker: the Host sees the marker alone.
    void pressAndExpectNoInput(const Combination& combination) {
        const qsizetype before = host.input().size();
        driver.press(combination);
        expectOnlyMarkerSince(before, combination.name);
    }

    // A table key that opens a window of its own: it comes up active; Alt+F4 closes it again.
    void expectWindow(
        const Combination& combination, const QString& title, int sid,
        const std::function<bool()>& done = [] { return true; }) {
        const QStringList before = Desktop::windows();
        const qsizetype typed = host.input(sid).size();
        driver.press(combination);
        const QString opened = Desktop::waitForActive(title, 60000, before);
        ASSERT_FALSE(opened.isEmpty())
            << combination.name << " opened no window \"" << title.toStdString() << "\"";
        ASSERT_TRUE(QTest::qWaitFor(done, 60000)) << combination.name;
        driver.press({"Alt+F4", {keyAlt}, keyF4});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Desktop::windows().contains(opened); }, 30000));
        focus(sessionWindow);
        EXPECT_EQ(host.input(sid).size(), typed) << combination.name;
    }

    // The keys every window shares, pressed in the window of session 7.
    void exerciseSessionKeys() {
        // The program's own control keys reach it.
        const qsizetype before = host.input(7).size();
        for (const Combination& key : {Combination{"Ctrl+C", {keyControl}, keyC},
                                       {"Ctrl+D", {keyControl}, keyD},
                                       {"Ctrl+N", {keyControl}, keyN},
                                       {"Ctrl+Q", {keyControl}, keyQ}}) {
            driver.press(key);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.input(7).size() >= before + 4; }, 30000));
        EXPECT_EQ(host.input(7).mid(before).toHex().toStdString(), "03040e11");

        // The changes: the files window's own connection asks for the repositories.
        const int repositories = host.workspace->repositoryRequests;
        expectWindow(ctrlShift("Ctrl+Shift+G", keyG), "文件与改动", 7,
                     [&] { return host.workspace->repositoryRequests > repositories; });

        // The chat: its conversation is subscribed, the terminal's connection ends; back to the
        // terminal, which attaches again.
        const int attaches = host.attaches("7");
        const qsizetype subscribes = host.chat.subscribes.size();
        const qsizetype typed = host.input(7).size();
        const QString title = Desktop::title(sessionWindow);
        driver.press(ctrlShift("Ctrl+Shift+D", keyD));
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.chat.subscribes.size() > subscribes; }, 60000));
        // The chat's web view, made when the chat first shows, leaves the window as it was.
        EXPECT_EQ(Desktop::find(title), sessionWindow);
        driver.press(ctrlShift("Ctrl+Shift+T", keyT));
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.attaches("7") > attaches; }, 60000));
        typeMarkerUntilItArrives();
        // Only markers: neither key was typed.
        EXPECT_EQ(host.input(7).mid(typed).count('x'), host.input(7).size() - typed);
        pressAndExpectNoInput(ctrlShift("Ctrl+Shift+T", keyT));

        expectWindow(ctrlShift("Ctrl+Shift+N", keyN), "新建对话", 7);
        expectWindow(ctrlShift("Ctrl+Shift+,", keyComma), "设置", 7);
        // The remote desktop of the Host: its window, or the alert that says why there is none.
        expectWindow(ctrlShift("Ctrl+Shift+R", keyR), "", 7);
    }
};

TEST(ApplicationKeysInOwnSession, TableKeysActInTerminalWindowsAndTheNavigatorAndTheTrayKeepsTheApplication) {
    if (!vltest::isChild("app-keys"))
        GTEST_SKIP() << "runs only as the child process of ApplicationKeys.TableKeys…";
    vltest::WindowManager manager;
    Host host;
    prepareDesktop(manager, host);
    if (HasFatalFailure())
        return;
    TrayWatcher tray;
    ASSERT_TRUE(tray.start());
    Driver driver;
    // The accessibility bus is up before the program looks for it.
    driver.helper.call("a", {{"op", "inspect"}});

    {
        SCOPED_TRACE("standalone terminal window");
        Program run(host, driver);
        run.openSession();
        if (HasFatalFailure())
            return;
        run.exerciseSessionKeys();
        if (HasFatalFailure())
            return;
        // Next and previous have nothing to step through here: nothing happens, nothing is typed.
        run.pressAndExpectNoInput({"Ctrl+Alt+Down", {keyControl, keyAlt}, keyDown});
        run.pressAndExpectNoInput({"Ctrl+Alt+Up", {keyControl, keyAlt}, keyUp});
        EXPECT_EQ(host.attaches("8"), 0);
        // Quitting from the terminal.
        const qsizetype typed = host.input(7).size();
        driver.press(ctrlShift("Ctrl+Shift+Q", keyQ));
        ASSERT_TRUE(run.program.waitForFinished(60000));
        EXPECT_EQ(run.program.exitCode(), 0);
        EXPECT_EQ(host.input(7).size(), typed);
        EXPECT_TRUE(vltest::programLog().contains("app.stopping"));
    }

    {
        SCOPED_TRACE("navigator");
        vl::UserDefaults(vl::UserDefaults::defaultFilePath())
            .setValue(vl::SessionWindowMode::defaultsKey, QStringLiteral("navigator"));
        Program run(host, driver);
        const int earlier = host.attaches("7");
        run.openSession();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(host.attaches("7"), earlier + 1);
        // Next and previous step through the list while the terminal has the focus; the session
        // shown takes the focus and gets the marker.
        qsizetype before = host.input().size();
        driver.press({"Ctrl+Alt+Down", {keyControl, keyAlt}, keyDown});
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.attaches("8") == 1; }, 60000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return Desktop::title(run.sessionWindow).startsWith("Write docs"); }, 30000));
        run.typeMarkerUntilItArrives();
        EXPECT_EQ(host.input().mid(before).count('x'), host.input().size() - before);
        EXPECT_TRUE(host.input(8).endsWith("x"));
        before = host.input().size();
        driver.press({"Ctrl+Alt+Up", {keyControl, keyAlt}, keyUp});
        // Session 7 is still connected: it comes back without a new attach.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return Desktop::title(run.sessionWindow).startsWith("Fix the build"); }, 30000));
        run.typeMarkerUntilItArrives();
        EXPECT_EQ(host.input().mid(before).count('x'), host.input().size() - before);
        EXPECT_TRUE(host.input(7).endsWith("x"));
        EXPECT_EQ(host.attaches("7"), earlier + 1);
        run.exerciseSessionKeys();
        if (HasFatalFailure())
            return;

        // The tray: the item is registered; closing every window leaves the program running.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tray.items.isEmpty(); }, 30000));
        const QString item = tray.items.last();
        driver.press({"Alt+F4", {keyAlt}, keyF4});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Desktop::windows().contains(run.sessionWindow); }, 30000));
        // A click on the icon brings the main window forward.
        EXPECT_EQ(tray.activate(item).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == run.mainWindow; }, 30000));
        driver.press({"Alt+F4", {keyAlt}, keyF4});
        ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::windows().isEmpty(); }, 30000))
            << Desktop::windows().join(", ").toStdString();
        QLocalSocket control;
        control.connectToServer(vl::Paths::vantraloomDirectory() + "/app-control.sock");
        ASSERT_TRUE(control.waitForConnected(10000)) << "the program ended with its last window";
        control.disconnectFromServer();
        EXPECT_EQ(run.program.state(), QProcess::Running);

        // A click on the icon brings the closed main window back, active.
        const QDBusMessage activated = tray.activate(item);
        EXPECT_EQ(activated.type(), QDBusMessage::ReplyMessage) << activated.errorMessage().toStdString();
        ASSERT_FALSE(Desktop::waitForActive("VantraLoom", 30000).isEmpty());

        // The icon's menu quits.
        const QMap<int, QString> labels = tray.menuLabels(item);
        QStringList shown = QStringList(labels.values()).filter(QRegularExpression("\\S"));
        shown.sort();
        QStringList expected{"打开 VantraLoom", "新建对话…", "设置…", "退出 VantraLoom"};
        expected.sort();
        EXPECT_EQ(shown, expected);
        const int quit = labels.key("退出 VantraLoom", -1);
        ASSERT_GE(quit, 0);
        tray.click(item, quit);
        ASSERT_TRUE(run.program.waitForFinished(60000));
        EXPECT_EQ(run.program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.program.exitCode(), 0);
        const QString log = vltest::programLog();
        EXPECT_EQ(log.count("app.stopping"), 2) << log.toStdString();
    }
}

TEST(ApplicationKeys, TableKeysActInTerminalWindowsAndTheNavigatorAndTheTrayKeepsTheApplication) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationKeysInOwnSession."
        "TableKeysActInTerminalWindowsAndTheNavigatorAndTheTrayKeepsTheApplication",
        "app-keys", 600000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// The terminal window after a trip to the chat is the window it was before: the chat's web view
// leaves its native window in place, so the window the desktop and the user hold still takes the
// keyboard, its terminal has the focus, plain Ctrl keys and digits reach the Host's program and the
// application's keys act.
TEST(ApplicationKeysInOwnSession, AfterATripToTheChatTheSameTerminalWindowKeepsTheKeyboard) {
    if (!vltest::isChild("app-chat-trip"))
        GTEST_SKIP() << "runs only as the child process of ApplicationKeys.AfterATripToTheChat…";
    vltest::WindowManager manager;
    Host host;
    prepareDesktop(manager, host);
    if (HasFatalFailure())
        return;
    Driver driver;
    driver.helper.call("a", {{"op", "inspect"}});
    Program run(host, driver);
    run.openSession();
    if (HasFatalFailure())
        return;
    const QString window = run.sessionWindow;
    const vltest::X11Windows display;
    const auto snapshot = [&](const QString& name) {
        if (!vltest::snapshotFolder().isEmpty()) {
            QDir().mkpath(vltest::snapshotFolder());
            display.grab(Desktop::geometry(window)).save(vltest::snapshotFolder() + "/" + name + ".png");
        }
    };
    // Ctrl+N and a digit, typed into the terminal: the Host's program gets 0x0E and the digit.
    const auto expectCtrlNAndDigit = [&](const char* when) {
        const qsizetype before = host.input(7).size();
        driver.press({"Ctrl+N", {keyControl}, keyN});
        driver.press({"1", {}, key1});
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.input(7).size() >= before + 2; }, 60000)) << when;
        EXPECT_EQ(host.input(7).mid(before).toHex().toStdString(), "0e31") << when;
    };
    expectCtrlNAndDigit("before the trip");
    if (HasFatalFailure())
        return;

    const qsizetype subscribes = host.chat.subscribes.size();
    const int attaches = host.attaches("7");
    driver.press(ctrlShift("Ctrl+Shift+D", keyD));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.chat.subscribes.size() > subscribes; }, 60000));
    snapshot("terminal-window-chat-trip-chat");
    driver.press(ctrlShift("Ctrl+Shift+T", keyT));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.attaches("7") > attaches; }, 60000));
    run.typeMarkerUntilItArrives();
    if (HasFatalFailure())
        return;
    expectCtrlNAndDigit("right after the trip");
    if (HasFatalFailure())
        return;
    snapshot("terminal-window-chat-trip-terminal");

    // The window found before the trip is still there, active, with the focus.
    EXPECT_TRUE(Desktop::windows().contains(window)) << Desktop::windows().join(", ").toStdString();
    EXPECT_EQ(Desktop::active(), window);
    EXPECT_TRUE(display.hasFocus(Desktop::title(window)));
    // The desktop can give it the keyboard again after another window had it.
    for (const QString& active : {run.mainWindow, window}) {
        display.activate(active.toULong(nullptr, 16));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == active; }, 30000))
            << active.toStdString() << " never became active";
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return display.hasFocus(Desktop::title(window)); }, 30000));
    expectCtrlNAndDigit("after the window was activated again");

    // The application's keys act in it: quitting from the terminal.
    driver.press(ctrlShift("Ctrl+Shift+Q", keyQ));
    ASSERT_TRUE(run.program.waitForFinished(60000)) << "Ctrl+Shift+Q did not end the program";
    EXPECT_EQ(run.program.exitCode(), 0);
}

TEST(ApplicationKeys, AfterATripToTheChatTheSameTerminalWindowKeepsTheKeyboard) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationKeysInOwnSession.AfterATripToTheChatTheSameTerminalWindowKeepsTheKeyboard",
        "app-chat-trip", 600000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// Quitting with a remote desktop window open ends the program cleanly, whichever way the user
// quits: Ctrl+Q in the main window, Ctrl+Shift+Q in the desktop window, or the session's
// termination signal (a logout).
TEST(ApplicationKeysInOwnSession, EveryQuitPathEndsCleanlyWithARemoteDesktopWindowOpen) {
    if (!vltest::isChild("app-quit-desktop"))
        GTEST_SKIP() << "runs only as the child process of ApplicationKeys.EveryQuitPath…";
    vltest::WindowManager manager;
    Host host;
    prepareDesktop(manager, host);
    if (HasFatalFailure())
        return;
    Driver driver;
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    enum class Quit { ctrlQInMainWindow, ctrlShiftQInDesktopWindow, terminationSignal };
    for (const auto& [quit, name] : {std::pair{Quit::ctrlQInMainWindow, "Ctrl+Q in the main window"},
                                     {Quit::ctrlShiftQInDesktopWindow, "Ctrl+Shift+Q in the desktop window"},
                                     {Quit::terminationSignal, "termination signal"}}) {
        SCOPED_TRACE(name);
        QProcess program;
        ASSERT_TRUE(vltest::startBuiltProgram(program, vltest::displayedProgramEnvironment()))
            << program.errorString().toStdString();
        const QString mainWindow = Desktop::waitForActive("VantraLoom", 120000);
        ASSERT_FALSE(mainWindow.isEmpty()) << "no active main window";
        driver.press(ctrlShift("Ctrl+Shift+R", keyR));
        ASSERT_FALSE(Desktop::waitForActive("远程桌面 · ", 60000).isEmpty())
            << "Ctrl+Shift+R opened no active remote desktop window";
        switch (quit) {
        case Quit::ctrlQInMainWindow:
            display.activate(mainWindow.toULong(nullptr, 16));
            ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == mainWindow; }, 30000));
            driver.press({"Ctrl+Q", {keyControl}, keyQ});
            break;
        case Quit::ctrlShiftQInDesktopWindow:
            driver.press(ctrlShift("Ctrl+Shift+Q", keyQ));
            break;
        case Quit::terminationSignal:
            program.terminate();
            break;
        }
        ASSERT_TRUE(program.waitForFinished(60000)) << "the program did not end";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }
}

TEST(ApplicationKeys, EveryQuitPathEndsCleanlyWithARemoteDesktopWindowOpen) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationKeysInOwnSession.EveryQuitPathEndsCleanlyWithARemoteDesktopWindowOpen",
        "app-quit-desktop", 600000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// On a desktop without a tray, closing the main window while another window of the program stays
// open leaves the program running without its main window; launching the program again is the way
// back. That launch hands over to the running copy, which shows its main window, active, and ends
// without starting anything of its own. A launch after the running copy died (its socket left
// behind) starts normally.
TEST(ApplicationKeysInOwnSession, ASecondLaunchBringsTheRunningCopyForwardAndEnds) {
    if (!vltest::isChild("app-second-launch"))
        GTEST_SKIP() << "runs only as the child process of ApplicationKeys.ASecondLaunch…";
    vltest::WindowManager manager;
    Host host;
    prepareDesktop(manager, host);
    if (HasFatalFailure())
        return;
    Driver driver;
    const vltest::X11Windows display;
    ASSERT_TRUE(display.isOpen());
    QProcess first;
    ASSERT_TRUE(vltest::startBuiltProgram(first, vltest::displayedProgramEnvironment()))
        << first.errorString().toStdString();
    QString mainWindow = Desktop::waitForActive("VantraLoom", 120000);
    ASSERT_FALSE(mainWindow.isEmpty()) << "no active main window";
    driver.press({"Ctrl+,", {keyControl}, keyComma});
    ASSERT_FALSE(Desktop::waitForActive("设置", 60000).isEmpty()) << "Ctrl+, opened no settings window";
    display.activate(mainWindow.toULong(nullptr, 16));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == mainWindow; }, 30000));
    driver.press({"Alt+F4", {keyAlt}, keyF4});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::find("VantraLoom").isEmpty(); }, 30000));
    ASSERT_EQ(first.state(), QProcess::Running) << "the settings window keeps the program running";

    QProcess second;
    ASSERT_TRUE(
        vltest::startBuiltProgram(second, vltest::displayedProgramEnvironment(), QProcess::MergedChannels))
        << second.errorString().toStdString();
    ASSERT_TRUE(second.waitForFinished(60000)) << "the second launch runs as a copy of its own";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAll(), QByteArray());
    mainWindow = Desktop::waitForActive("VantraLoom", 120000);
    ASSERT_FALSE(mainWindow.isEmpty()) << "the running copy did not bring its main window forward";
    if (!vltest::snapshotFolder().isEmpty()) {
        QDir().mkpath(vltest::snapshotFolder());
        display.grab(Desktop::screen())
            .save(vltest::snapshotFolder() + "/second-launch-main-window-back.png");
    }
    // The second launch started nothing: one start in the log, the first copy still serving.
    EXPECT_EQ(vltest::programLog().count("app.started"), 1);
    EXPECT_EQ(first.state(), QProcess::Running);

    // A copy that died leaves its socket behind; the next launch starts a copy as usual.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(30000));
    const QString socketPath = vl::Paths::vantraloomDirectory() + "/app-control.sock";
    ASSERT_TRUE(QFileInfo::exists(socketPath));
    QProcess third;
    ASSERT_TRUE(vltest::startBuiltProgram(third, vltest::displayedProgramEnvironment()))
        << third.errorString().toStdString();
    ASSERT_FALSE(Desktop::waitForActive("VantraLoom", 120000).isEmpty())
        << "the launch after a dead copy showed no main window";
    QLocalSocket control;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            control.connectToServer(socketPath);
            return control.waitForConnected(1000);
        },
        60000))
        << "the new copy does not serve the app-control socket";
    control.disconnectFromServer();
    EXPECT_EQ(third.state(), QProcess::Running);
    third.terminate();
    ASSERT_TRUE(third.waitForFinished(60000));
    EXPECT_EQ(third.exitCode(), 0);
}

TEST(ApplicationKeys, ASecondLaunchBringsTheRunningCopyForwardAndEnds) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationKeysInOwnSession.ASecondLaunchBringsTheRunningCopyForwardAndEnds", "app-second-launch",
        600000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

// A window the user left on another desktop (workspace) comes forward on the desktop the user
// sees, whichever way the user asks for it: a second launch (whose launcher's start-up
// notification then ends), a click on the tray icon, 打开 VantraLoom and 设置… in the tray's menu,
// and Ctrl+, for the settings window.
TEST(ApplicationKeysInOwnSession, WindowsLeftOnAnotherDesktopComeForwardOnTheDesktopTheUserSees) {
    if (!vltest::isChild("app-other-desktop"))
        GTEST_SKIP() << "runs only as the child process of ApplicationKeys.WindowsLeftOnAnotherDesktop…";
    vltest::WindowManager manager;
    Host host;
    prepareDesktop(manager, host);
    if (HasFatalFailure())
        return;
    TrayWatcher tray;
    ASSERT_TRUE(tray.start());
    const vltest::X11Windows display;
    vltest::StartupMessages startup;
    ASSERT_TRUE(display.isOpen() && startup.isOpen());
    QProcess program;
    ASSERT_TRUE(vltest::startBuiltProgram(program, vltest::displayedProgramEnvironment()))
        << program.errorString().toStdString();
    const QString mainWindow = Desktop::waitForActive("VantraLoom", 120000);
    ASSERT_FALSE(mainWindow.isEmpty()) << "no active main window";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray.items.isEmpty(); }, 30000));
    const QString item = tray.items.last();
    ASSERT_TRUE(display.pressKeys({XK_Control_L, XK_comma}));
    const QString settings = Desktop::waitForActive("设置", 60000);
    ASSERT_FALSE(settings.isEmpty()) << "Ctrl+, opened no settings window";
    display.activate(mainWindow.toULong(nullptr, 16));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == mainWindow; }, 30000));

    const auto goToDesktop = [&](unsigned long desktop) {
        display.switchToDesktop(desktop);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return display.currentDesktop() == desktop && Desktop::active().isEmpty(); }, 30000))
            << "desktop " << desktop << " never came, or brought a window of the program";
    };
    const auto expectForward = [&](const QString& window, const char* how) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return Desktop::active() == window; }, 60000))
            << how << " left the window out of sight";
        const std::optional<unsigned long> current = display.currentDesktop();
        const std::optional<unsigned long> on = display.desktopOf(window.toULong(nullptr, 16));
        ASSERT_TRUE(current && on);
        EXPECT_TRUE(*on == *current || *on == 0xFFFFFFFFul)
            << how << ": on " << *on << ", shown " << *current;
    };
    const auto clickInTrayMenu = [&](const QString& label) {
        const int id = tray.menuLabels(item).key(label, -1);
        ASSERT_GE(id, 0) << label.toStdString();
        EXPECT_EQ(tray.click(item, id).type(), QDBusMessage::ReplyMessage);
    };

    goToDesktop(1);
    if (HasFatalFailure())
        return;
    QProcessEnvironment launcher = vltest::displayedProgramEnvironment();
    const QByteArray startupId = "vantraloom-test-launch-2_TIME1";
    launcher.insert("DESKTOP_STARTUP_ID", QString::fromLatin1(startupId));
    QProcess second;
    ASSERT_TRUE(vltest::startBuiltProgram(second, launcher)) << second.errorString().toStdString();
    ASSERT_TRUE(second.waitForFinished(60000)) << "the second launch runs as a copy of its own";
    EXPECT_EQ(second.exitCode(), 0);
    expectForward(mainWindow, "a second launch");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return startup.received().contains("remove: ID=" + startupId); }, 30000))
        << "the launch's start-up notification never ended: " << startup.received().join(" | ").toStdString();
    if (!vltest::snapshotFolder().isEmpty()) {
        QDir().mkpath(vltest::snapshotFolder());
        display.grab(Desktop::screen())
            .save(vltest::snapshotFolder() + "/second-launch-from-another-desktop.png");
    }

    goToDesktop(2);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(tray.activate(item).type(), QDBusMessage::ReplyMessage);
    expectForward(mainWindow, "a click on the tray icon");

    goToDesktop(3);
    if (HasFatalFailure())
        return;
    clickInTrayMenu("打开 VantraLoom");
    expectForward(mainWindow, "打开 VantraLoom in the tray's menu");

    // The settings window stayed on the first desktop; the main window is here.
    ASSERT_TRUE(display.pressKeys({XK_Control_L, XK_comma}));
    expectForward(settings, "Ctrl+, in the main window");

    goToDesktop(1);
    if (HasFatalFailure())
        return;
    clickInTrayMenu("设置…");
    expectForward(settings, "设置… in the tray's menu");

    clickInTrayMenu("退出 VantraLoom");
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(ApplicationKeys, WindowsLeftOnAnotherDesktopComeForwardOnTheDesktopTheUserSees) {
    const auto child = vltest::runChildTestInOwnSession(
        "ApplicationKeysInOwnSession.WindowsLeftOnAnotherDesktopComeForwardOnTheDesktopTheUserSees",
        "app-other-desktop", 600000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
}

} // namespace

#include "ApplicationKeysLaunchTests.moc"
