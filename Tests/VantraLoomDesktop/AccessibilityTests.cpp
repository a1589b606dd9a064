#include "AtspiAccessibility.h"
#include "DesktopFailure.h"
#include "Support/ChildTestProcess.h"
#include "Support/HelperProcess.h"
#include "Support/PrivateBus.h"
#include "XConnection.h"
#include "XvfbServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QVBoxLayout>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

#include <X11/Xlib.h>

using vldtest::XvfbServer;

namespace {

const char* windowRole = "accessibility-window";

// A real Qt Widgets window on a private display, exposed on the accessibility bus, that prints every
// activation. Its layout comes from VL_A11Y_LAYOUT; commands on its standard input change it.
class TestWindow {
public:
    explicit TestWindow(const QString& layout) {
        auto* column = new QVBoxLayout(&window);
        if (layout == "many") {
            for (int i = 0; i < 100; ++i) {
                column->addWidget(button(QString("Button %1").arg(i)));
            }
        } else if (layout == "deep") {
            QWidget* parent = &window;
            QVBoxLayout* inner = column;
            column->addWidget(button("Shallow"));
            for (int depth = 0; depth < 9; ++depth) {
                auto* box = new QWidget(parent);
                inner->addWidget(box);
                inner = new QVBoxLayout(box);
                parent = box;
            }
            inner->addWidget(button("Deep"));
        } else {
            main = button("Press me");
            column->addWidget(main);
            column->addWidget(new QCheckBox("Check me"));
            column->addWidget(new QLabel("A label"));
            column->addWidget(new QLineEdit);
            column->addWidget(button(QString(300, 'x')));
        }
        window.setWindowTitle("Accessible window");
        window.show();
        commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
        QObject::connect(commands, &QSocketNotifier::activated, [this] { command(); });
    }

private:
    QPushButton* button(const QString& text) {
        auto* made = new QPushButton(text);
        QObject::connect(made, &QPushButton::clicked, [made] {
            std::cout << "clicked:" << made->text().left(20).toStdString() << std::endl;
        });
        return made;
    }
    void command() {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QApplication::quit();
            return;
        }
        const QString text = QString::fromLatin1(buffer, got);
        if (text.contains("rename")) {
            main->setText("Renamed");
        } else if (text.contains("disable")) {
            main->setEnabled(false);
        } else if (text.contains("enable")) {
            main->setEnabled(true);
        }
        std::cout << "done:" << text.trimmed().toStdString() << std::endl;
    }

    QWidget window;
    QPushButton* main = nullptr;
    QSocketNotifier* commands = nullptr;
};

// Runs the test window as a child process of this test executable.
struct WindowProcess {
    QProcess process;

    WindowProcess(const QString& display, const QString& layout) {
        // The session bus starts the accessibility bus on first use; bring it up before the window
        // looks for it, so the window never waits on its activation.
        static const bool busReady = [] {
            vld::AtspiAccessibility([] { return true; }, [] { return std::nullopt; }).inspect(std::nullopt);
            return true;
        }();
        Q_UNUSED(busReady);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VL_TEST_CHILD", windowRole);
        environment.insert("VL_A11Y_LAYOUT", layout);
        environment.insert("DISPLAY", display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        // libxkbcommon-x11 (under Qt's xcb plugin) reads keymap names with strndup past their end,
        // which the strict string checks of the test command report; the window is only a far end.
        if (environment.contains("ASAN_OPTIONS")) {
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":strict_string_checks=0");
        }
        process.setProcessEnvironment(environment);
        process.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AccessibilityWindow.Serve"});
        process.waitForStarted(10000);
    }
    ~WindowProcess() {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    qint32 pid() const { return static_cast<qint32>(process.processId()); }
    // Waits for an output line starting with `prefix`.
    bool expect(const QString& prefix, int timeoutMs = 5000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            while (process.canReadLine()) {
                if (QString::fromUtf8(process.readLine()).startsWith(prefix)) {
                    return true;
                }
            }
            process.waitForReadyRead(50);
        }
        return false;
    }
    void send(const QByteArray& command) {
        process.write(command + "\n");
        process.waitForBytesWritten(5000);
    }
};

struct Inspector {
    std::chrono::milliseconds now{10'000'000};
    // Called whenever the inspection looks at its clock: before each application and at each element.
    std::function<void()> onClock;
    vld::AtspiAccessibility accessibility{[] { return true; }, [] { return std::nullopt; },
                                          [this] {
                                              if (onClock) {
                                                  onClock();
                                              }
                                              return now;
                                          }};

    // Inspects until the window of `pid` is on the bus with at least `controls` controls
    // (applications register a moment after they show their first window, and the walk of one held
    // up on a loaded machine ends early).
    QJsonArray windowsOf(qint32 pid, int controls = 1) {
        QJsonArray windows;
        QDeadlineTimer deadline(60000);
        while (windows.isEmpty() && !deadline.hasExpired()) {
            windows = accessibility.inspect(pid);
            if (windows.isEmpty() || windows[0].toObject().value("controls").toArray().size() < controls) {
                windows = {};
                QThread::msleep(50);
            }
        }
        return windows;
    }
    QString idOf(qint32 pid, const QString& title) {
        for (const QJsonValue& window : windowsOf(pid)) {
            for (const QJsonValue& control : window.toObject().value("controls").toArray()) {
                if (control.toObject().value("title") == title) {
                    return control.toObject().value("id").toString();
                }
            }
        }
        return {};
    }
    QString pressError(const QString& id) {
        try {
            accessibility.press(id);
            return {};
        } catch (const vld::DesktopFailure& failure) {
            return failure.description;
        }
    }
};

// A press the window did not answer within the accessibility call's messaging time-out. On a loaded
// machine a press the window got may be answered so late.
const QString lateAnswer = "Control press rejected (-25204)";

// Makes a press (`press` gives its error, empty once delivered) until one is delivered, and waits for
// the window to report the click that delivered press made (`clicked`, a prefix of its line). A press
// answered late keeps its id, and may or may not have reached the window: it is made again, a few
// times at most, once the click it may have made had time to come. Any other error fails, and so
// does a delivered press the window reports on no control or on another one.
::testing::AssertionResult pressed(const std::function<QString()>& press, WindowProcess& window,
                                   const QString& clicked) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString answer = press();
        if (answer.isEmpty()) {
            return window.expect(clicked) ? ::testing::AssertionSuccess()
                                          : ::testing::AssertionFailure() << "no " << clicked.toStdString();
        }
        if (answer != lateAnswer) {
            return ::testing::AssertionFailure() << answer.toStdString();
        }
        window.expect(clicked);
    }
    return ::testing::AssertionFailure() << "every press was answered late";
}

// Whether the controls of the "many" window are its first buttons in order: none left out for the
// next to take its place, none listed with an empty title.
::testing::AssertionResult firstButtons(const QJsonArray& controls) {
    for (int i = 0; i < controls.size(); ++i) {
        const QString title = controls[i].toObject().value("title").toString();
        if (title != QString("Button %1").arg(i)) {
            return ::testing::AssertionFailure()
                   << "control " << i << " of " << controls.size() << " is \"" << title.toStdString() << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

// Inspects the "many" window until it lists 64 controls, each answer on the way its first buttons in
// order: an answer cut short (its application was held up in the walk) lists fewer.
::testing::AssertionResult listsItsButtonsInOrder(Inspector& inspector, qint32 pid) {
    QDeadlineTimer deadline(60000);
    QJsonArray controls;
    while (controls.size() < 64 && !deadline.hasExpired()) {
        const QJsonArray windows = inspector.windowsOf(pid);
        if (windows.size() != 1) {
            return ::testing::AssertionFailure() << windows.size() << " windows";
        }
        controls = windows[0].toObject().value("controls").toArray();
        if (const ::testing::AssertionResult inOrder = firstButtons(controls); !inOrder) {
            return inOrder;
        }
    }
    if (controls.size() != 64) {
        return ::testing::AssertionFailure() << controls.size() << " controls";
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(AccessibilityWindow, Serve) {
    if (!vltest::isChild(windowRole)) {
        GTEST_SKIP() << "runs only as the window of the accessibility tests";
    }
    TestWindow window(qEnvironmentVariable("VL_A11Y_LAYOUT"));
    std::cout << "ready" << std::endl;
    QApplication::exec();
}

TEST(DesktopAccessibility, InspectsAndPressesARealWindow) {
    XvfbServer server(640, 480);
    ASSERT_TRUE(server.started());
    WindowProcess child(server.display(), "basic");
    ASSERT_TRUE(child.expect("ready", 60000));
    Inspector inspector;

    const QJsonArray windows = inspector.windowsOf(child.pid(), 5);
    ASSERT_EQ(windows.size(), 1);
    const QJsonObject window = windows[0].toObject();
    EXPECT_EQ(window.value("pid").toInt(), child.pid());
    EXPECT_EQ(window.value("title"), "Accessible window");
    EXPECT_EQ(window.value("role"), "AXWindow") << QJsonDocument(window).toJson().left(400).toStdString();
    EXPECT_EQ(window.value("subrole"), "AXStandardWindow");
    QMap<QString, QJsonObject> byTitle;
    for (const QJsonValue& control : window.value("controls").toArray()) {
        byTitle[control.toObject().value("title").toString()] = control.toObject();
    }
    ASSERT_TRUE(byTitle.contains("Press me"));
    EXPECT_EQ(byTitle["Press me"].value("role"), "AXButton");
    EXPECT_EQ(byTitle["Press me"].value("pressable"), true);
    EXPECT_EQ(byTitle["Press me"].value("enabled"), true);
    EXPECT_EQ(byTitle["Press me"].value("id").toString().size(), 36);
    EXPECT_FALSE(byTitle["Press me"].value("bounds").toObject().isEmpty());
    EXPECT_EQ(byTitle["Check me"].value("role"), "AXCheckBox");
    EXPECT_EQ(byTitle["A label"].value("role"), "AXStaticText");
    EXPECT_EQ(byTitle["A label"].value("pressable"), false);
    // A 300-character title comes back cut to 256.
    EXPECT_TRUE(byTitle.contains(QString(256, 'x')));

    // A label cannot be pressed: its id is no target.
    EXPECT_EQ(inspector.pressError(byTitle["A label"].value("id").toString()),
              "Control is stale; inspect the current desktop again before acting");
    // The long title is compared cut, as stored.
    const QString longTitleId = byTitle[QString(256, 'x')].value("id").toString();
    EXPECT_TRUE(pressed([&] { return inspector.pressError(longTitleId); }, child, "clicked:xxxx"));

    // Pressed once, then the id is spent.
    QString id = inspector.idOf(child.pid(), "Press me");
    auto press = [&] { return inspector.pressError(id); };
    EXPECT_TRUE(pressed(press, child, "clicked:Press me"));
    EXPECT_EQ(inspector.pressError(id), "Control is stale; inspect the current desktop again before acting");

    // Valid for 29 seconds, stale at 30.
    id = inspector.idOf(child.pid(), "Press me");
    inspector.now += std::chrono::seconds(29);
    EXPECT_TRUE(pressed(press, child, "clicked:Press me"));
    id = inspector.idOf(child.pid(), "Press me");
    inspector.now += std::chrono::seconds(30);
    EXPECT_EQ(inspector.pressError(id), "Control is stale; inspect the current desktop again before acting");

    // A new inspection makes earlier ids unknown.
    const QString older = inspector.idOf(child.pid(), "Press me");
    inspector.idOf(child.pid(), "Press me");
    EXPECT_EQ(inspector.pressError(older),
              "Control is stale; inspect the current desktop again before acting");

    // Disabled, then enabled again within the validity.
    id = inspector.idOf(child.pid(), "Press me");
    child.send("disable");
    ASSERT_TRUE(child.expect("done:disable"));
    EXPECT_EQ(inspector.pressError(id), "Control is disabled");
    child.send("enable");
    ASSERT_TRUE(child.expect("done:enable"));
    EXPECT_TRUE(pressed(press, child, "clicked:Press me"));

    // A changed title.
    id = inspector.idOf(child.pid(), "Press me");
    child.send("rename");
    ASSERT_TRUE(child.expect("done:rename"));
    EXPECT_EQ(inspector.pressError(id), "Control changed; inspect again before acting");
}

TEST(DesktopAccessibility, WalkStaysWithinItsLimits) {
    XvfbServer server(640, 2400);
    ASSERT_TRUE(server.started());
    WindowProcess many(server.display(), "many");
    WindowProcess deep(server.display(), "deep");
    ASSERT_TRUE(many.expect("ready", 60000));
    ASSERT_TRUE(deep.expect("ready", 60000));
    Inspector inspector;

    EXPECT_TRUE(listsItsButtonsInOrder(inspector, many.pid()));

    EXPECT_FALSE(inspector.idOf(deep.pid(), "Shallow").isEmpty());
    EXPECT_TRUE(inspector.idOf(deep.pid(), "Deep").isEmpty());

    // An application that does not answer holds an inspection no longer than its time limit.
    kill(many.pid(), SIGSTOP);
    vld::AtspiAccessibility realClock([] { return true; }, [] { return std::nullopt; });
    QElapsedTimer timer;
    timer.start();
    realClock.inspect(std::nullopt);
    EXPECT_LT(timer.elapsed(), 3500);
    kill(many.pid(), SIGCONT);
}

// An application that stops answering partway through the walk of its window (a loaded machine can
// hold one up past the messaging time-out) has the window cut where it stopped: no control it left
// unanswered is listed with empty texts, or left out for the next to take its place.
TEST(DesktopAccessibility, AnApplicationHeldUpInTheWalkHasItsWindowCutNotWrong) {
    XvfbServer server(640, 2400);
    ASSERT_TRUE(server.started());
    WindowProcess many(server.display(), "many");
    ASSERT_TRUE(many.expect("ready", 60000));
    Inspector inspector;
    ASSERT_FALSE(inspector.windowsOf(many.pid()).isEmpty());

    // Held up a few buttons into the window, and answering again a few buttons later.
    int looked = 0;
    inspector.onClock = [&] {
        ++looked;
        if (looked == 20) {
            kill(many.pid(), SIGSTOP);
        } else if (looked == 24) {
            kill(many.pid(), SIGCONT);
        }
    };
    const QJsonArray windows = inspector.accessibility.inspect(many.pid());
    inspector.onClock = {};
    kill(many.pid(), SIGCONT);
    ASSERT_EQ(windows.size(), 1);
    const QJsonArray controls = windows[0].toObject().value("controls").toArray();
    EXPECT_GT(controls.size(), 0);
    EXPECT_LT(controls.size(), 64);
    EXPECT_TRUE(firstButtons(controls));

    // Answering again, it is listed whole.
    EXPECT_TRUE(listsItsButtonsInOrder(inspector, many.pid()));
}

TEST(DesktopAccessibility, HelperAnswersInspectAndPressOverItsPipe) {
    XvfbServer server(640, 480);
    ASSERT_TRUE(server.started());
    WindowProcess child(server.display(), "basic");
    ASSERT_TRUE(child.expect("ready", 60000));
    Inspector waitForBus;
    ASSERT_FALSE(waitForBus.idOf(child.pid(), "Press me").isEmpty());

    vldtest::HelperProcess helper(server.display());
    const QJsonObject reply = helper.call("i", {{"op", "inspect"}, {"pid", child.pid()}});
    EXPECT_EQ(reply.value("data").toObject().value("expiresInMs"), 30000);
    QString id;
    for (const QJsonValue& control : reply.value("data")
                                         .toObject()
                                         .value("windows")
                                         .toArray()[0]
                                         .toObject()
                                         .value("controls")
                                         .toArray()) {
        if (control.toObject().value("title") == "Press me") {
            id = control.toObject().value("id").toString();
        }
    }
    ASSERT_FALSE(id.isEmpty());
    auto press = [&] {
        const QJsonObject answer = helper.call("p", {{"op", "press"}, {"controlId", id}});
        if (answer.value("ok").toBool() && answer.value("data") == QJsonObject({{"state", "delivered"}})) {
            return QString();
        }
        const QString error = answer.value("error").toString();
        return error.isEmpty() ? QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))
                               : error;
    };
    EXPECT_TRUE(pressed(press, child, "clicked:Press me"));
    EXPECT_EQ(helper.call("p2", {{"op", "press"}, {"controlId", id}}).value("error"),
              "Control is stale; inspect the current desktop again before acting");
    EXPECT_EQ(helper.call("bad", {{"op", "inspect"}, {"pid", 0}}).value("error"), "Invalid pid");
    EXPECT_EQ(helper.finish(), 0);
}

namespace {

// Whether any key or pointer button is down on the display.
bool anythingHeld(vld::XConnection& x) {
    char keys[32] = {};
    XQueryKeymap(x.display(), keys);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x0 = 0, y0 = 0;
    unsigned mask = 0;
    XQueryPointer(x.display(), x.root(), &root, &child, &rootX, &rootY, &x0, &y0, &mask);
    return std::any_of(std::begin(keys), std::end(keys), [](char bits) { return bits != 0; }) ||
           (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

} // namespace

// A session bus that names no accessibility bus: an inspection finds nothing instead of ending the
// helper, and however the helper then ends, what it held is let go on the server.
TEST(DesktopAccessibility, WithoutAnAccessibilityBusTheHelperServesOnAndLetsGoWhenItEnds) {
    XvfbServer server(320, 240);
    ASSERT_TRUE(server.started());
    const QString bus = vltest::busWithoutServicesAddress();
    ASSERT_FALSE(bus.isEmpty());
    const QMap<QString, QString> environment{{"DBUS_SESSION_BUS_ADDRESS", bus}, {"AT_SPI_BUS_ADDRESS", ""}};
    // Held open throughout: were the server to reset as its last client leaves, the reset would let
    // go of every key by itself.
    const auto x = vld::XConnection::open(server.display().toUtf8().constData());
    ASSERT_TRUE(x);

    for (const int ending : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(ending);
        vldtest::HelperProcess helper(server.display(), environment);
        const QJsonObject press{{"op", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"action", "down"}};
        ASSERT_TRUE(helper.call("down", press).value("ok").toBool());
        ASSERT_TRUE(helper.call("key", {{"op", "key"}, {"code", 56}, {"down", true}}).value("ok").toBool());
        ASSERT_TRUE(anythingHeld(*x));
        if (ending == 0) {
            const QJsonObject reply = helper.call("i", {{"op", "inspect"}});
            EXPECT_EQ(reply.value("data").toObject(),
                      QJsonObject({{"windows", QJsonArray()}, {"expiresInMs", 30000}}));
            EXPECT_EQ(helper.call("p", {{"op", "press"}, {"controlId", "0"}}).value("error"),
                      "Control is stale; inspect the current desktop again before acting");
            EXPECT_EQ(helper.call("s", {{"op", "status"}}).value("ok"), true) << "the helper serves on";
            EXPECT_EQ(helper.finish(), 0);
        } else {
            ASSERT_TRUE(helper.stop(ending));
        }
        EXPECT_FALSE(anythingHeld(*x));
    }
}
