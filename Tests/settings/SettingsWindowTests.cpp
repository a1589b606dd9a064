#include "SettingsFixture.h"

#include "Support/Snapshot.h"

#include "navigator/SessionWindowMode.h"
#include "platform/WheelGuard.h"
#include "settings/EqualSegments.h"
#include "settings/SessionWindowModePicker.h"

#include "app/ControlCenterCLISource.h"
#include "cli/BrowserSettingsView.h"
#include "cli/CLISettingsView.h"
#include "cli/MacCLIInstaller.h"
#include "infrastructure/AppDiagnostics.h"
#include "infrastructure/AppUpdateSettingsView.h"
#include "infrastructure/DiagnosticsSettingsView.h"
#include "infrastructure/MacAppUpdater.h"
#include "peer/MacPeerSettingsView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTcpServer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

using vl::ConnectionSettingsView;
using vl::SessionWindowMode;
using namespace settingstest;

namespace {

// Light pages in place of the other subsystems' pages, so the window's own behaviour is tested.
QMap<int, ConnectionSettingsView::PageFactory> stubPages() {
    QMap<int, ConnectionSettingsView::PageFactory> pages;
    for (int tag = 1; tag <= 6; ++tag) {
        pages.insert(tag, [tag] {
            auto* page = new QLineEdit;
            page->setObjectName(QStringLiteral("page-%1").arg(tag));
            return page;
        });
    }
    return pages;
}

} // namespace

TEST(SettingsWindow, SegmentsPagesAndTheDiagnosticsLink) {
    SettingsFixture f;
    f.start();
    ConnectionSettingsView view(*f.model, f.pageOptions(), stubPages());
    QStringList titles;
    QList<int> tags;
    for (const auto& category : ConnectionSettingsView::categories()) {
        titles << category.title;
        tags << category.tag;
    }
    EXPECT_EQ(titles,
              (QStringList{"连接与通知", "内网服务", "命令行与 Host", "软件更新", "Peer", "Chrome", "诊断"}));
    EXPECT_EQ(tags, (QList<int>{0, 5, 1, 2, 3, 4, 6}));
    ASSERT_EQ(view.segments().size(), 7);
    EXPECT_EQ(view.segments().at(3)->text(), "软件更新");
    EXPECT_EQ(view.size(), QSize(710, 610));

    view.segments().at(3)->click();
    EXPECT_EQ(view.category(), 2);
    view.segments().at(1)->click();
    EXPECT_EQ(view.category(), 5);

    // A page keeps what was typed across switches.
    view.setCategory(0);
    view.connectionsPage()->nameField()->setText("typed");
    static_cast<QLineEdit*>(view.page(5))->setText("lan typed");
    view.segments().at(6)->click();
    view.segments().at(0)->click();
    EXPECT_EQ(view.connectionsPage()->nameField()->text(), "typed");
    view.segments().at(1)->click();
    EXPECT_EQ(static_cast<QLineEdit*>(view.page(5))->text(), "lan typed");

    // "查看诊断日志" shows tag 6.
    view.setCategory(0);
    vl::ConnectionsPage* page = view.connectionsPage();
    page->relayField()->setText("not an address");
    page->testConnection(false);
    ASSERT_TRUE(page->connectionFailed());
    page->diagnosticsButton()->click();
    EXPECT_EQ(view.category(), 6);
    EXPECT_TRUE(view.segment(6)->isChecked());
}

TEST(SettingsWindow, LoadingNoticeGreysOnlyTheConnectionsPage) {
    SettingsFixture f;
    std::promise<void> release = f.startLoading();
    ASSERT_TRUE(f.model->loadingConnections());
    ConnectionSettingsView view(*f.model, f.pageOptions(), stubPages());
    view.show();
    EXPECT_TRUE(view.loadingNotice()->isVisible());
    EXPECT_FALSE(view.connectionsPage()->isEnabled());
    view.setCategory(5);
    EXPECT_TRUE(view.page(5)->isEnabled());
    view.setCategory(0);
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.model->loadingConnections(); }, deadline));
    EXPECT_FALSE(view.loadingNotice()->isVisible());
    EXPECT_TRUE(view.connectionsPage()->isEnabled());
}

TEST(SettingsWindow, WindowModePicker) {
    SettingsFixture f;
    f.defaults.setValue(SessionWindowMode::defaultsKey, "floating");
    f.start();
    vl::ConnectionsPage page(*f.model, f.pageOptions());
    auto* picker = page.findChild<vl::SessionWindowModePicker*>();
    ASSERT_NE(picker, nullptr);
    vl::EqualSegments* segments = picker->segments();

    // An unknown stored mode shows standalone and stays stored as it is.
    EXPECT_EQ(segments->selection(), 0);
    EXPECT_EQ(f.defaults.stringValue(SessionWindowMode::defaultsKey), "floating");
    EXPECT_EQ(f.applied, 0);

    // Tooltips: the mode's explanation, then the switching note; the captions without it.
    const QString navigatorDetail = SessionWindowMode(SessionWindowMode::navigator).detail();
    EXPECT_TRUE(navigatorDetail.contains("最近查看的 4 个会话保持连接"));
    EXPECT_EQ(segments->segment(1)->toolTip(),
              navigatorDetail + "\n切换时，已打开的会话直接合并或拆回，不会重连。");
    EXPECT_EQ(picker->findChild<QLabel*>("session-window-mode-caption-1")->toolTip(), navigatorDetail);

    // A click stores the mode and applies it once; the same value again applies nothing.
    segments->segment(1)->click();
    EXPECT_EQ(f.defaults.stringValue(SessionWindowMode::defaultsKey), "navigator");
    EXPECT_EQ(f.applied, 1);
    segments->segment(1)->click();
    EXPECT_EQ(f.applied, 1);

    // A change made elsewhere moves the segment without sending the action; it is applied once.
    int actions = 0;
    segments->onChange = [&actions, previous = segments->onChange](int index) {
        ++actions;
        previous(index);
    };
    f.defaults.setValue(SessionWindowMode::defaultsKey, "standalone");
    EXPECT_EQ(segments->selection(), 0);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(f.applied, 2);
}

TEST(SettingsWindow, GeneralOptionsFollowTheStoredValues) {
    SettingsFixture f;
    f.start();
    vl::ConnectionsPage page(*f.model, f.pageOptions());
    auto* notifications = page.findChild<QAbstractButton*>("agent-notifications");
    ASSERT_NE(notifications, nullptr);
    EXPECT_TRUE(notifications->isChecked());
    notifications->click();
    EXPECT_FALSE(f.defaults.boolValue("agentNotificationsEnabled", true));
    f.defaults.setValue("agentNotificationsEnabled", true);
    EXPECT_TRUE(notifications->isChecked());

    auto* sessionUI = page.findChild<QComboBox*>("session-default-ui");
    ASSERT_NE(sessionUI, nullptr);
    EXPECT_EQ(sessionUI->currentData().toString(), "auto");
    f.defaults.setValue("session.defaultUI", "terminal");
    EXPECT_EQ(sessionUI->currentText(), "终端优先");
}

// The pages of the other categories in the real window, over test doubles: a page taller than the
// window scrolls, and nothing on it is squeezed: every wrapped text gets the height its width
// needs, every button at least its own least height.
TEST(SettingsWindow, NoPageSqueezesItsRows) {
    SettingsFixture f;
    f.start();
    f.model->saveProfile(vl::ConnectionSettings(QUuid::createUuid(), "wss://relay.example.com/r/abc", "h-2",
                                                "pw", "", "Studio", vl::ConnectionMode::relay),
                         false);
    QTemporaryDir tools;
    vl::MacCLIInstaller installer(tools.path(), QMap<QString, QString>{{"PATH", tools.path()}},
                                  tools.path() + "/bundle", {});
    installer.installation().discoveryShells = QStringList{};
    installer.prepareBridge = [] {};
    vl::ControlCenterCLISource source(*f.model);
    vl::MacAppUpdater updater(
        vl::MacAppUpdater::Configuration{"1.4.0", "37", std::nullopt, &f.defaults, false});
    vl::AppDiagnostics log(
        tools.path() + "/logs", 2 * 1024 * 1024, 4, [] { return QDateTime::currentDateTimeUtc(); }, false);
    QMap<int, ConnectionSettingsView::PageFactory> pages{
        {1, [&] { return new vl::CLISettingsView(installer, source); }},
        {2, [&] { return new vl::AppUpdateSettingsView(updater); }},
        {3, [&] { return new vl::MacPeerSettingsView(f.model->peer(), f.model->profiles()); }},
        {4, [] { return new vl::BrowserSettingsView(); }},
        {6, [&] { return new vl::DiagnosticsSettingsView(log); }},
    };
    ConnectionSettingsView view(*f.model, f.pageOptions(), pages);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (const int tag : {1, 2, 3, 4, 6}) {
        view.setCategory(tag);
        QWidget* content = view.page(tag);
        if (auto* scroll = qobject_cast<QScrollArea*>(content))
            content = scroll->widget();
        ASSERT_TRUE(QTest::qWaitFor([&] { return content->width() > 0; }, deadline));
        QCoreApplication::processEvents();
        for (QLabel* label : content->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(content) || !label->wordWrap() || label->text().isEmpty())
                continue;
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << "page " << tag << ": " << label->text().toStdString();
        }
        for (QAbstractButton* button : content->findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(content)) {
                EXPECT_GE(button->height(), button->minimumSizeHint().height())
                    << "page " << tag << ": " << button->text().toStdString();
            }
        }
    }
}

// The editor's fields start at one left edge, whatever their labels' lengths.
TEST(SettingsWindow, EditorFieldsLineUp) {
    SettingsFixture f;
    f.start();
    vl::ConnectionsPage page(*f.model, f.pageOptions());
    page.resize(720, 900);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const auto left = [&](QWidget* field) { return field->mapTo(&page, QPoint(0, 0)).x(); };
    const auto fieldsLineUp = [&] {
        QList<QWidget*> fields{page.nameField(), page.modePicker(), page.relayField(), page.hostField(),
                               page.secretField()};
        for (QWidget* optional :
             {static_cast<QWidget*>(page.portField()), static_cast<QWidget*>(page.fingerprintField())})
            if (optional->isVisibleTo(&page))
                fields << optional;
        for (QWidget* field : fields)
            EXPECT_EQ(left(field), left(page.nameField())) << field->metaObject()->className();
    };
    fieldsLineUp();
    // The advanced group's remembered fingerprint too.
    page.advancedToggle()->setChecked(true);
    page.tlsSwitch()->setChecked(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(left(page.rememberedFingerprintField()), left(page.nameField()));
    // The other way of connecting renames the address label ("服务器地址"): still one edge.
    page.modePicker()->setCurrentIndex(1);
    emit page.modePicker()->activated(1);
    QCoreApplication::processEvents();
    fieldsLineUp();
}

// Renders every page of the real window to PNG, light and dark, when VL_PNG_DIR names a folder.
TEST(SettingsWindow, RendersEveryPage) {
    const QString out = vltest::snapshotFolder();
    if (out.isEmpty())
        GTEST_SKIP() << "VL_PNG_DIR not set";
    vltest::inLightAndDark([&](const QString& suffix) {
        SettingsFixture f;
        f.start();
        f.model->saveProfile(vl::ConnectionSettings(QUuid::createUuid(), "ws://192.168.1.20:7400", "", "pw",
                                                    "", "工作室 Mac", vl::ConnectionMode::direct),
                             false);
        f.model->saveProfile(vl::ConnectionSettings(QUuid::createUuid(), "wss://relay.example.com/r/abc",
                                                    "h-2", "pw", "", "", vl::ConnectionMode::relay),
                             false);
        ConnectionSettingsView view(*f.model, f.pageOptions());
        view.show();
        QDir().mkpath(out);
        auto shoot = [&](const QString& name) {
            QTest::qWait(50);
            vltest::saveSnapshot(view, name + suffix);
        };
        shoot("connections-new");
        vl::ConnectionsPage* page = view.connectionsPage();
        page->edit(f.model->profiles().first());
        page->advancedToggle()->setChecked(true);
        page->tlsSwitch()->setChecked(true);
        shoot("connections-editing");
        for (QScrollArea* scroll : page->findChildren<QScrollArea*>()) {
            if (scroll->widget() == page->form()) {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                shoot("connections-general");
                scroll->verticalScrollBar()->setValue(0);
            }
        }
        page->reset();
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const QString port = QString::number(closed.serverPort());
        closed.close();
        page->relayField()->setText("127.0.0.1");
        page->portField()->setText(port);
        page->secretField()->setText("pw");
        page->testConnection(false);
        shoot("connections-testing");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->checking(); }, deadline));
        shoot("connections-failed");
        for (const auto& category : ConnectionSettingsView::categories()) {
            if (category.tag == 0)
                continue;
            view.setCategory(category.tag);
            shoot(QStringLiteral("page-%1").arg(category.tag));
            // A page taller than the window scrolls: its end is shown too.
            auto* scroll = qobject_cast<QScrollArea*>(view.page(category.tag));
            if (!scroll)
                scroll = view.page(category.tag)->findChild<QScrollArea*>();
            if (scroll && scroll->verticalScrollBar()->maximum() > 0) {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                shoot(QStringLiteral("page-%1-end").arg(category.tag));
            }
        }

        SettingsFixture g;
        std::promise<void> release = g.startLoading();
        {
            ConnectionSettingsView loading(*g.model, g.pageOptions());
            loading.show();
            QTest::qWait(50);
            vltest::saveSnapshot(loading, "connections-loading" + suffix);
        }
        release.set_value();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !g.model->loadingConnections(); }, deadline));
    });
}

namespace {

// A wheel notch as the window system delivers it: to the deepest widget under the pointer, handed
// on to the parents while nobody takes it.
void wheel(QWidget* over, int delta) {
    QWidget* window = over->window();
    const QPoint inWindow = over->mapTo(window, over->rect().center());
    QWidget* target = window->childAt(inWindow);
    ASSERT_NE(target, nullptr);
    const QPointF local = target->mapFrom(window, inWindow);
    QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    // sendEvent would mark it synthesized; the window system's events reach notify as they are.
    qApp->notify(target, &event);
}

QScrollArea* scrollAreaOf(QWidget* widget) {
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent)) {
            return area;
        }
    }
    return nullptr;
}

} // namespace

// Scrolling the settings page over a combo box scrolls the page; the stored choice changes only
// once the user has given the combo box the focus.
TEST(SettingsWindow, TheWheelScrollsThePageOverControlsWithoutTheFocus) {
    vl::WheelGuard::install(*qApp);
    SettingsFixture f;
    f.start();
    f.defaults.setValue("session.defaultUI", "chat");
    ConnectionSettingsView view(*f.model, f.pageOptions());
    view.resize(760, 420);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* sessionUI = view.connectionsPage()->findChild<QComboBox*>("session-default-ui");
    ASSERT_NE(sessionUI, nullptr);
    QScrollArea* page = scrollAreaOf(sessionUI);
    ASSERT_NE(page, nullptr);
    page->ensureWidgetVisible(sessionUI);
    QScrollBar* bar = page->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the page must be long enough to scroll";
    const int delta = bar->value() > 0 ? 120 : -120;
    const int before = bar->value();
    wheel(sessionUI, delta);
    EXPECT_EQ(f.defaults.stringValue("session.defaultUI", ""), "chat");
    EXPECT_EQ(sessionUI->currentData().toString(), "chat");
    EXPECT_FALSE(sessionUI->hasFocus()) << "the wheel gives no focus";
    EXPECT_NE(bar->value(), before) << "the page scrolled instead";
    vltest::saveSnapshot(view, "settings-wheel-over-combo");

    page->ensureWidgetVisible(sessionUI);
    sessionUI->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sessionUI->hasFocus(); }));
    const int scrolled = bar->value();
    wheel(sessionUI, -120);
    EXPECT_EQ(sessionUI->currentData().toString(), "terminal");
    EXPECT_EQ(f.defaults.stringValue("session.defaultUI", ""), "terminal");
    EXPECT_EQ(bar->value(), scrolled);
}

// The same rule for the other value controls, wherever they are made, and scroll bars still scroll.
TEST(SettingsWindow, SpinBoxesAndSlidersTakeTheWheelOnlyWithTheFocus) {
    vl::WheelGuard::install(*qApp);
    QScrollArea area;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* spin = new QSpinBox;
    spin->setRange(0, 100);
    spin->setValue(50);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(50);
    auto* field = new QLineEdit; // holds the focus meanwhile
    column->addWidget(field);
    column->addWidget(spin);
    column->addWidget(slider);
    column->addSpacing(2000);
    area.setWidget(content);
    area.resize(300, 200);
    area.show();
    area.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&area));
    for (QWidget* control : std::initializer_list<QWidget*>{spin, slider}) {
        SCOPED_TRACE(control->metaObject()->className());
        const auto value = [&] { return control->property("value").toInt(); };
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
        area.verticalScrollBar()->setValue(0);
        wheel(control, -120);
        EXPECT_EQ(value(), 50);
        EXPECT_GT(area.verticalScrollBar()->value(), 0);
        area.verticalScrollBar()->setValue(0);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }));
        wheel(control, -120);
        EXPECT_NE(value(), 50);
        EXPECT_EQ(area.verticalScrollBar()->value(), 0);
    }
}
