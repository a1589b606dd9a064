#include "DesktopTestSupport.h"
#include "Support/Snapshot.h"

#include "Support/QtPrinters.h"
#include "Support/UrlRecorder.h"
#include "Support/WholeText.h"
#include "desktop/MacRemoteDesktopWindow.h"
#include "desktop/RemoteDesktopWindows.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QWindow>

using namespace desktoptest;
using vl::MacRemoteDesktopSession;
using vl::MacRemoteDesktopWindow;
using vl::MessagePackValue;

namespace {

class DesktopWindow : public DesktopSession {
protected:
    void SetUp() override {
        DesktopSession::SetUp();
        window = std::make_unique<MacRemoteDesktopWindow>(profile(), page.location());
        window->show();
        ASSERT_TRUE(waitForCall(session(), "configure"));
    }
    void TearDown() override { window.reset(); }

    MacRemoteDesktopSession& session() { return *window->session(); }
    template <typename T> T* child(const QString& name) { return window->findChild<T*>(name); }
    void state(const QString& json) {
        const int before = changes;
        postFromPage(session(), QStringLiteral(R"({"t":"desktop_state",%1})").arg(json));
        ASSERT_TRUE(QTest::qWaitFor([&] { return changes > before; }, deadline));
    }
    QList<QJsonObject> ui() { return callsNamed(session(), "ui"); }

    std::unique_ptr<MacRemoteDesktopWindow> window;
    int changes = 0;
    QMetaObject::Connection counting;

public:
    DesktopWindow() = default;
    void countChanges() {
        counting =
            QObject::connect(window->session(), &MacRemoteDesktopSession::changed, [this] { ++changes; });
    }
};

} // namespace

TEST_F(DesktopWindow, ControlsFollowTheSessionAndZoomStepsWithinTheirRange) {
    countChanges();
    EXPECT_EQ(window->windowTitle(), "远程桌面 · Test relay");
    EXPECT_EQ(window->size(), QSize(1100, 760));
    EXPECT_EQ(window->minimumSize(), QSize(760, 480));
    // Not connected: everything that acts on the desktop is off; the rate picker is not.
    for (const char* name :
         {"displayPicker", "previous", "overview", "next", "zoomOut", "zoom", "zoomIn", "text", "sendText"}) {
        QWidget* control = child<QWidget>(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->isEnabled()) << name;
    }
    EXPECT_TRUE(child<QComboBox>("fpsPicker")->isEnabled());
    EXPECT_EQ(child<QComboBox>("displayPicker")->currentText(), "显示器");

    struct Case {
        int zoom;
        bool outEnabled;
        int outSends;
        bool inEnabled;
        int inSends;
    };
    for (const Case& c :
         {Case{100, false, 0, true, 125}, Case{110, true, 100, true, 135}, Case{590, true, 565, true, 600},
          Case{600, true, 575, false, 0}, Case{612, true, 587, false, 0}}) {
        state(QStringLiteral(R"("connected":true,"zoom":%1)").arg(c.zoom));
        EXPECT_EQ(child<QPushButton>("zoom")->text(), QString::number(c.zoom) + "%");
        EXPECT_EQ(child<QToolButton>("zoomOut")->isEnabled(), c.outEnabled) << c.zoom;
        EXPECT_EQ(child<QToolButton>("zoomIn")->isEnabled(), c.inEnabled) << c.zoom;
        const qsizetype before = ui().size();
        child<QToolButton>("zoomOut")->click();
        child<QToolButton>("zoomIn")->click();
        const int expected = int(c.outEnabled) + int(c.inEnabled);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ui().size() == before + expected; }, deadline)) << c.zoom;
        const QList<QJsonObject> sent = ui().mid(before);
        int at = 0;
        if (c.outEnabled) {
            EXPECT_EQ(sent[at++]["value"].toInt(), c.outSends) << c.zoom;
        }
        if (c.inEnabled) {
            EXPECT_EQ(sent[at]["value"].toInt(), c.inSends) << c.zoom;
        }
    }

    // The pickers send the wish and keep showing what the page reports.
    state(
        R"("connected":true,"fps":10,"displayId":2,"displays":[{"id":1,"name":"左"},{"id":2,"name":"右"}])");
    EXPECT_EQ(child<QComboBox>("displayPicker")->currentText(), "右");
    QComboBox* fps = child<QComboBox>("fpsPicker");
    const qsizetype before = ui().size();
    emit fps->activated(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui().size() == before + 1; }, deadline));
    EXPECT_EQ(ui().last(), (QJsonObject{{"action", "fps"}, {"value", 20}}));
    EXPECT_EQ(fps->currentData().toInt(), 10);

    // The text bar sends exactly what was typed, blanks included, and clears itself.
    QLineEdit* text = child<QLineEdit>("text");
    EXPECT_TRUE(text->isEnabled());
    text->setText("  ");
    EXPECT_TRUE(child<QPushButton>("sendText")->isEnabled());
    window->submit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui().last()["action"] == "text"; }, deadline));
    EXPECT_EQ(ui().last()["value"].toString(), "  ");
    EXPECT_TRUE(text->text().isEmpty());

    // Retry shows the reconnect button and the status line.
    state(R"("retry":true,"status":"已断开")");
    EXPECT_TRUE(child<QPushButton>("reconnect")->isVisible());
    EXPECT_EQ(child<QLabel>("status")->text(), "已断开");
    text->setText("kept");
    window->submit();
    EXPECT_EQ(text->text(), "kept") << "not connected: nothing is sent";
}

// The status line at the window's own size: a short status stays on one line, a longer one takes
// two lines of at most 230, and one longer still ends in "…" with the whole text on hover.
TEST_F(DesktopWindow, TheStatusLineIsReadableInFull) {
    countChanges();
    auto* status = child<QLabel>("status");
    const QString opening = "正在打开桌面…";
    state(QStringLiteral(R"("status":"%1")").arg(opening));
    // The layout settles after the state: wait for it rather than for one pass of the loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == opening && vltest::showsOnOneLine(*status); },
                                deadline))
        << status->width() << "×" << status->height();
    EXPECT_EQ(vltest::hoverToolTip(*status), QString());
    vltest::saveSnapshot(*window, "desktop-window-opening");

    const QString failure = "无法连接服务器，请检查服务器地址、端口、网络和防火墙。";
    state(QStringLiteral(R"("retry":true,"status":"%1")").arg(failure));
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == failure && vltest::showsWholeText(*status); },
                                deadline))
        << status->width() << "×" << status->height();
    EXPECT_LE(status->width(), 230);

    const QString helper = "No shareable display. Unlock the computer and check that the X server still "
                           "serves this display, then reconnect to the desktop";
    state(QStringLiteral(R"("status":"%1")").arg(helper));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == helper; }, deadline));
    QApplication::processEvents();
    EXPECT_LE(status->width(), 230);
    EXPECT_LT(status->height(), 3 * status->fontMetrics().height()) << "two lines at most";
    EXPECT_EQ(window->size(), QSize(1100, 760));
    vltest::saveSnapshot(*window, "desktop-window-long-status");
    EXPECT_EQ(vltest::hoverToolTip(*status), helper);
}

TEST_F(DesktopWindow, TheLoginSheetWipesItsFieldsAndKeepsRemember) {
    countChanges();
    postFromPage(session(), R"({"t":"desktop_credentials","requestId":"q1","username":false})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return session().needsLogin(); }, deadline));
    auto* sheet = window->findChild<vl::DesktopLoginSheet*>("loginSheet");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, deadline));
    EXPECT_EQ(sheet->title->text(), "登录 Test relay");
    EXPECT_FALSE(sheet->username->isVisible());
    EXPECT_FALSE(sheet->loginButton->isEnabled());
    sheet->password->setText("secret");
    sheet->remember->setChecked(false);
    vltest::saveSnapshot(*sheet, "desktop-login-sheet");
    // Escape is "取消"; the sheet hides, the page hears it, the fields are wiped.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(session().needsLogin());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui().isEmpty(); }, deadline));
    EXPECT_EQ(ui().last(), (QJsonObject{{"action", "cancelLogin"}}));
    EXPECT_TRUE(sheet->password->text().isEmpty());
    EXPECT_FALSE(sheet->isVisible());

    postFromPage(session(), R"({"t":"desktop_credentials","requestId":"q2"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, deadline));
    EXPECT_TRUE(sheet->username->isVisible());
    EXPECT_FALSE(sheet->remember->isChecked()) << "the switch keeps its last setting";
    sheet->username->setText("  ann \n");
    sheet->password->setText(" pw ");
    window->login();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui().last()["action"] == "credentials"; }, deadline));
    EXPECT_EQ(ui().last()["value"].toObject(), (QJsonObject{{"username", "ann"}, {"password", " pw "}}));
    EXPECT_TRUE(sheet->username->text().isEmpty());
    EXPECT_TRUE(sheet->password->text().isEmpty());

    // A notice shows once per time it is set and "好" clears it.
    session().forgetPassword(true);
    auto* notice = window->findChild<QMessageBox*>("notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), "已忘记此连接的桌面密码。");
    EXPECT_EQ(notice->windowTitle(), "远程桌面");
    vltest::saveSnapshot(*notice, "desktop-notice");
    notice->buttons().first()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session().notice(); }, deadline));
}

TEST_F(DesktopWindow, ClosingClosesTheSessionBeforeOnClose) {
    bool sessionClosedFirst = false;
    int calls = 0;
    window->onClose = [&] {
        ++calls;
        sessionClosedFirst = window->session()->isClosed();
    };
    window->close();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sessionClosedFirst);
    // Without onClose a window closes all the same.
    MacRemoteDesktopWindow plain(profile(), page.location());
    plain.show();
    plain.close();
    EXPECT_TRUE(plain.session()->isClosed());
}

// Minimising keeps the typed text and the login fields for the user's return; closing wipes them.
TEST_F(DesktopWindow, MinimisingKeepsWhatWasTypedAndClosingWipesIt) {
    countChanges();
    state(R"("connected":true)");
    QLineEdit* text = child<QLineEdit>("text");
    ASSERT_TRUE(text->isEnabled());
    QTest::keyClicks(text, "half a sentence");
    postFromPage(session(), R"({"t":"desktop_credentials","requestId":"q1"})");
    auto* sheet = window->findChild<vl::DesktopLoginSheet*>("loginSheet");
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, deadline));
    QTest::keyClicks(sheet->username, "ann");
    QTest::keyClicks(sheet->password, "pw");

    // Minimised and brought back through the platform window, which reports the new state to the
    // widget as it does when the window manager minimises it.
    window->windowHandle()->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, deadline));
    window->windowHandle()->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized() && window->isVisible(); }, deadline));
    EXPECT_EQ(text->text(), "half a sentence");
    EXPECT_EQ(sheet->username->text(), "ann");
    EXPECT_EQ(sheet->password->text(), "pw");
    vltest::saveSnapshot(*window, "desktop-window-after-minimise");

    window->close();
    EXPECT_TRUE(text->text().isEmpty());
    EXPECT_TRUE(sheet->username->text().isEmpty());
    EXPECT_TRUE(sheet->password->text().isEmpty());
}

TEST_F(DesktopSession, OneWindowPerProfileReplacedWhenTheProfileChanged) {
    vl::RemoteDesktopWindows windows(page.location());
    vl::ConnectionSettings settings = profile();
    MacRemoteDesktopWindow* first = windows.openDesktop(settings);
    EXPECT_EQ(windows.openDesktop(settings), first);
    settings.secret = QStringLiteral("changed");
    MacRemoteDesktopWindow* second = windows.openDesktop(settings);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(windows.count(), 1);
    second->close();
    EXPECT_EQ(windows.count(), 0);
}

// The real viewer page against the scripted Host: a frame drawn by the page.
TEST_F(DesktopSession, TheViewerPageDrawsAFrameFromTheHost) {
    QImage frame(640, 400, QImage::Format_RGB32);
    frame.fill(QColor(0x2d, 0x6c, 0xdf));
    {
        QPainter painter(&frame);
        painter.fillRect(40, 40, 260, 160, QColor(0xf5, 0xf5, 0xf5));
        painter.setPen(Qt::black);
        painter.drawText(QRect(40, 40, 260, 160), Qt::AlignCenter, QStringLiteral("Host desktop"));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "PNG");
    server->on("desktop_open", [png](vltest::TestRelayConnection& connection, const MessagePackValue::Map&) {
        connection.sendControl(
            {{"t", MessagePackValue::fromString("desktop_ready")},
             {"displayId", MessagePackValue::fromInt(1)},
             {"width", MessagePackValue::fromInt(640)},
             {"height", MessagePackValue::fromInt(400)},
             {"displays", MessagePackValue::fromString(R"([{"id":1,"name":"内建显示器"}])")}});
        connection.sendControl({{"t", MessagePackValue::fromString("desktop_data")},
                                {"kind", MessagePackValue::fromString("frame")},
                                {"generation", MessagePackValue::fromInt(1)},
                                {"displayId", MessagePackValue::fromInt(1)},
                                {"width", MessagePackValue::fromInt(640)},
                                {"height", MessagePackValue::fromInt(400)},
                                {"mime", MessagePackValue::fromString("image/png")},
                                {"data", MessagePackValue::fromString(QString::fromLatin1(png.toBase64()))}});
    });
    MacRemoteDesktopWindow window(profile());
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.session()->connected(); }, deadline))
        << window.session()->status().toStdString();
    vltest::TestRelayConnection* peer = server->connection(0);
    ASSERT_NE(peer, nullptr);
    const auto open = peer->waitForControl("desktop_open", 1, deadline);
    ASSERT_TRUE(open);
    EXPECT_EQ(*open->value("hostId").asString(), "host-1");
    EXPECT_FALSE(open->contains("secret")) << "the secret stays in the page";
    // The page acknowledges the frame once it is drawn.
    ASSERT_TRUE(peer->waitForControl("desktop_data", 1, deadline));
    EXPECT_EQ(window.session()->displays().size(), 1);
    QTest::qWait(300);
    vltest::saveSnapshot(window, "desktop-window-connected");
}

// The login sheet as the user first meets it (a user name asked for), in both palettes.
TEST(DesktopLoginSheet, RendersLightAndDark) {
    if (vltest::snapshotFolder().isEmpty())
        GTEST_SKIP() << "VL_PNG_DIR not set";
    vltest::inLightAndDark([](const QString& suffix) {
        QWidget parent;
        vl::DesktopLoginSheet sheet(&parent);
        sheet.title->setText("登录 工作室");
        EXPECT_EQ(sheet.username->placeholderText(), "电脑用户名");
        sheet.show();
        QCoreApplication::processEvents();
        vltest::saveSnapshot(sheet, "desktop-login-sheet-username" + suffix);
    });
}
