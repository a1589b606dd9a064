// The main window's agent list and the navigator's sidebar over one model against the test relay:
// refresh ticks that find the agents unchanged leave both lists where the user left them, one
// changed agent changes its row alone, the colours are the ones drawn, and long texts end in "…".
#include "RelayModelOptions.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"
#include "Support/TestRelayServer.h"
#include "app/ControlCenterModel.h"
#include "navigator/AgentListModel.h"
#include "navigator/AgentListView.h"
#include "navigator/ControlCenterView.h"
#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionSidebarList.h"
#include "navigator/SessionSidebarModel.h"
#include "platform/Theme.h"

#include <QApplication>
#include <QHelpEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cmath>

using vl::AgentListView;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ControlCenterModel;
using vl::ControlCenterView;
using vl::SessionNavigatorWindow;
using vl::SessionSidebarList;
using vl::Theme;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using V = vl::MessagePackValue;

namespace {

constexpr int deadline = 20000;

struct Session {
    QString id;
    QString workspace;
    QString status;
    QString name;
    QString preview;
};

V::Map sessionListResult(const QList<Session>& sessions) {
    V::Array array;
    for (const Session& session : sessions)
        array.append(V::fromMap({{"sessionId", V::fromString(session.id)},
                                 {"command", V::fromString("zsh")},
                                 {"status", V::fromString(session.status)},
                                 {"workspace", V::fromString(session.workspace)},
                                 {"name", V::fromString(session.name)},
                                 {"preview", V::fromString(session.preview)}}));
    return {{"t", V::fromString("session_list_result")}, {"sessions", V::fromArray(array)}};
}

// The tooltip a list shows at a point of its viewport.
QString toolTipAt(QAbstractItemView* view, const QPoint& position) {
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, position, view->viewport()->mapToGlobal(position));
    QApplication::sendEvent(view->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The colour of the strongest ink inside `area` of a rendering: the pixel farthest from the
// background there. Text is drawn antialiased, so its core pixels carry the text's own colour.
QColor ink(const QImage& image, const QRect& area, const QColor& background) {
    QColor strongest = background;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (distance(pixel, background) > distance(strongest, background))
                strongest = pixel;
        }
    return strongest;
}

// A colour as drawn over the background (colours with alpha blend into it).
QColor over(const QColor& color, const QColor& background) {
    const double a = color.alphaF();
    return QColor::fromRgbF(float(color.redF() * a + background.redF() * (1 - a)),
                            float(color.greenF() * a + background.greenF() * (1 - a)),
                            float(color.blueF() * a + background.blueF() * (1 - a)));
}

QPalette palette(bool dark) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, dark ? QColor(30, 30, 32) : QColor(246, 246, 246));
    palette.setColor(QPalette::Base, dark ? QColor(30, 30, 32) : QColor(255, 255, 255));
    palette.setColor(QPalette::WindowText, dark ? QColor(236, 236, 236) : QColor(22, 22, 22));
    palette.setColor(QPalette::Text, dark ? QColor(236, 236, 236) : QColor(22, 22, 22));
    return palette;
}

// One model with services on against the test relay, the main window's view and the navigator
// over it. The model's clock is moved by the test: every tick is seen at a new time.
class AgentLists : public ::testing::Test {
protected:
    void start(const QList<Session>& sessions) {
        defaults.setValue("agentNotificationsEnabled", false);
        server.answer("session_list", sessionListResult(sessions));
        profile.hostID = "studio";
        profile.hostName = "Studio";
        ControlCenterModel::Options options = relayModelOptions(folder, defaults, profile);
        options.clock = [this] { return now; };
        model = std::make_unique<ControlCenterModel>(std::move(options));
        view = std::make_unique<ControlCenterView>(model.get());
        view->show();
        navigator = std::make_unique<SessionNavigatorWindow>(*model, defaults);
        navigator->resize(1180, 720);
        navigator->show();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return model->activeProfile() && model->state() == ControlCenterModel::LoadState::ready() &&
                       model->agents().size() == sessions.size();
            },
            deadline));
        QApplication::processEvents();
    }

    void TearDown() override {
        navigator.reset();
        view.reset();
        if (model)
            model->disconnectTerminals();
    }

    // The model's own connection: the one that asks for the session list.
    TestRelayConnection* relay() {
        for (int i = 0; i < server.connectionCount(); ++i)
            if (server.connection(i)->isConnected() &&
                !server.connection(i)->controls("session_list").isEmpty())
                return server.connection(i);
        return nullptr;
    }

    // One refresh tick 3 seconds after the last, answered by the relay.
    void tick() {
        TestRelayConnection* connection = relay();
        ASSERT_NE(connection, nullptr);
        const qsizetype asked = connection->controls("session_list").size();
        now = now.addSecs(3);
        model->refresh();
        ASSERT_TRUE(QTest::qWaitFor([&] { return connection->controls("session_list").size() == asked + 1; },
                                    deadline));
    }

    AgentListView* list() const { return view->agentList(); }
    SessionSidebarList* sidebar() const { return navigator->sidebar()->list(); }

    QTemporaryDir folder;
    vl::UserDefaults defaults{folder.filePath("defaults.ini")};
    TestRelayServer server;
    ConnectionSettings profile = server.profile(ConnectionMode::direct);
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1765550000000, Qt::UTC);
    std::unique_ptr<ControlCenterModel> model;
    std::unique_ptr<ControlCenterView> view;
    std::unique_ptr<SessionNavigatorWindow> navigator;
};

QList<Session> manySessions() {
    QList<Session> sessions;
    for (int i = 1; i <= 40; ++i)
        sessions.append({QStringLiteral("s%1").arg(i), QStringLiteral("/src/app%1").arg(i % 3), "idle",
                         QStringLiteral("task %1").arg(i, 2, 10, QChar(u'0')), "waiting for input"});
    return sessions;
}

// The id of the row at the bottom of a list's viewport.
QModelIndex bottomRow(QAbstractItemView* view) {
    return view->indexAt(QPoint(20, view->viewport()->height() - 5));
}
QString bottomRowID(AgentListView* view) {
    return bottomRow(view).data(vl::AgentListModel::AgentRole).value<vl::AgentRecord>().sessionId;
}
QString bottomRowID(SessionSidebarList* view) {
    return bottomRow(view).data(vl::SessionSidebarModel::IdRole).toString();
}

} // namespace

TEST_F(AgentLists, QuietTicksKeepBothListsWhereTheUserLeftThemAndOneChangeTouchesOneRow) {
    QList<Session> sessions = manySessions();
    ASSERT_NO_FATAL_FAILURE(start(sessions));

    // Scrolled to the bottom of both lists, a row of the main list current.
    QScrollBar* main = list()->verticalScrollBar();
    QScrollBar* side = sidebar()->verticalScrollBar();
    ASSERT_GT(main->maximum(), 0);
    ASSERT_GT(side->maximum(), 0);
    main->setValue(main->maximum());
    side->setValue(side->maximum());
    list()->setCurrentIndex(list()->model()->index(38, 0));
    const int mainScroll = main->value();
    const int sideScroll = side->value();
    const QString mainBottom = bottomRowID(list());
    const QString sideBottom = bottomRowID(sidebar());
    ASSERT_FALSE(mainBottom.isEmpty());
    ASSERT_FALSE(sideBottom.isEmpty());
    const QPersistentModelIndex current = list()->currentIndex();

    QSignalSpy published(model.get(), &ControlCenterModel::agentsChanged);
    QSignalSpy mainReset(list()->model(), &QAbstractItemModel::modelReset);
    QSignalSpy mainInserted(list()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy mainRemoved(list()->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy mainChanged(list()->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy sideInserted(sidebar()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy sideRemoved(sidebar()->model(), &QAbstractItemModel::rowsRemoved);

    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(tick());
    // A fourth tick finds one agent with a new preview; once it shows, the three before it (on the
    // same connection, in order) have been handled.
    const QString changedID =
        list()->model()->index(10, 0).data(vl::AgentListModel::AgentRole).value<vl::AgentRecord>().sessionId;
    for (Session& session : sessions)
        if (session.id == changedID)
            session.preview = "tests pass";
    server.answer("session_list", sessionListResult(sessions));
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return list()->shownSummary(10) == QStringList{"tests pass"}; }, deadline));
    QApplication::processEvents();

    EXPECT_EQ(published.count(), 1) << "quiet ticks publish nothing";
    EXPECT_EQ(mainReset.count() + mainInserted.count() + mainRemoved.count(), 0);
    EXPECT_EQ(mainChanged.count(), 1);
    EXPECT_EQ(sideInserted.count() + sideRemoved.count(), 0);
    EXPECT_EQ(main->value(), mainScroll);
    EXPECT_EQ(side->value(), sideScroll);
    EXPECT_EQ(bottomRowID(list()), mainBottom);
    EXPECT_EQ(bottomRowID(sidebar()), sideBottom);
    EXPECT_EQ(list()->currentIndex(), QModelIndex(current));
    EXPECT_EQ(current.row(), 38);
    vltest::saveSnapshot(*view, "main-window-scrolled");
    vltest::saveSnapshot(*navigator, "navigator-scrolled");

    // An agent that leaves is removed where it was; the rest keep their rows.
    const QString leaving = sessions[5].id;
    sessions.removeAt(5);
    server.answer("session_list", sessionListResult(sessions));
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_TRUE(QTest::qWaitFor([&] { return list()->model()->rowCount() == 39; }, deadline));
    EXPECT_EQ(mainRemoved.count(), 1);
    EXPECT_EQ(mainReset.count() + mainInserted.count(), 0);
    EXPECT_EQ(sideRemoved.count(), 1);
    EXPECT_FALSE(sidebar()->sidebarModel()->indexOfRow(leaving).isValid());
}

TEST_F(AgentLists, BadgesSummariesAndSecondLinesAreDrawnInTheirColours) {
    ASSERT_NO_FATAL_FAILURE(start({{"a1", "/src/api", "approval", "Fix the build", "waiting for approval"},
                                   {"a2", "/src/api", "working", "Write docs", "writing the guide"},
                                   {"a3", "/src/web", "done", "Ship it", "all done"}}));
    // The model's order: attention, then working, then done.
    const QStringList expected{"approval", "working", "done"};
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QPalette colours = palette(dark);
        view->setPalette(colours);
        QApplication::processEvents();
        const QImage image = list()->viewport()->grab().toImage();
        const QColor background = image.pixelColor(2, 2);
        ASSERT_LT(distance(background, colours.color(QPalette::Window)), 12);
        for (int row = 0; row < 3; ++row) {
            SCOPED_TRACE(row);
            const AgentListView::RowGeometry geometry = list()->rowGeometry(row);
            const QColor status = AgentListView::statusColor(expected[row], colours);
            EXPECT_LT(distance(ink(image, geometry.badge, background), over(status, background)), 60)
                << ink(image, geometry.badge, background).name().toStdString() << " drawn, "
                << over(status, background).name().toStdString() << " wanted";
            EXPECT_LT(distance(ink(image, geometry.dot, background), over(status, background)), 30);
            const QColor secondary = Theme::color(Theme::Tone::secondary, colours);
            EXPECT_LT(distance(ink(image, geometry.summary, background), secondary), 60)
                << ink(image, geometry.summary, background).name().toStdString() << " drawn, "
                << secondary.name().toStdString() << " wanted";
        }
        // Orange for attention and green for work, told apart in either palette.
        EXPECT_GT(distance(AgentListView::statusColor("approval", colours),
                           AgentListView::statusColor("working", colours)),
                  150);
        vltest::saveSnapshot(*view, dark ? "main-window-dark" : "main-window-light");

        // The sidebar's second line: secondary while its window is active, tertiary while not.
        navigator->setPalette(colours);
        QWidget other;
        other.resize(200, 100);
        for (const bool active : {true, false}) {
            SCOPED_TRACE(active ? "active" : "inactive");
            QWidget* front = active ? static_cast<QWidget*>(navigator.get()) : &other;
            front->show();
            front->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(front));
            ASSERT_EQ(navigator->isActiveWindow(), active);
            const QImage side = sidebar()->viewport()->grab().toImage();
            const QModelIndex row = sidebar()->sidebarModel()->indexOfRow("a3");
            const SessionSidebarList::Geometry geometry = sidebar()->geometry(row);
            const QColor sideBackground =
                side.pixelColor(geometry.detail.right() - 2, geometry.detail.bottom());
            const QColor wanted =
                Theme::color(active ? Theme::Tone::secondary : Theme::Tone::tertiary, colours);
            EXPECT_LT(distance(ink(side, geometry.detail, sideBackground), wanted), 60)
                << ink(side, geometry.detail, sideBackground).name().toStdString() << " drawn, "
                << wanted.name().toStdString() << " wanted";
            // The group with a session waiting shows the orange badge with its count.
            const SessionSidebarList::Geometry header = sidebar()->geometry(sidebar()->model()->index(0, 0));
            ASSERT_FALSE(header.badge.isEmpty());
            int orange = 0;
            for (int y = header.badge.top(); y <= header.badge.bottom(); ++y)
                for (int x = header.badge.left(); x <= header.badge.right(); ++x)
                    orange +=
                        distance(side.pixelColor(x, y), Theme::color(Theme::Tone::orange, colours)) < 30;
            EXPECT_GT(orange, header.badge.width() * header.badge.height() / 3);
            if (active)
                vltest::saveSnapshot(*navigator, dark ? "navigator-dark" : "navigator-light");
        }
        other.hide();
    }
}

TEST_F(AgentLists, TextsThatDoNotFitEndInAnEllipsisAndShowWholeInTheirTooltips) {
    const QString longName = "Refactor the session directory so that every group keeps its rows in place";
    const QString longWorkspace = "/home/developer/projects/vantraloom/sources/control-center/navigator";
    const QString longPreview = QString("compiling ").repeated(20).trimmed();
    ASSERT_NO_FATAL_FAILURE(start({{"l1", longWorkspace, "working", longName, longPreview},
                                   {"l2", longWorkspace, "idle", "short", "ok"}}));

    // The main list: the name ends in "…", the summary's second line too; tooltips show them whole.
    const int row = 0;
    ASSERT_EQ(list()->model()->index(row, 0).data().toString(), longName);
    EXPECT_TRUE(list()->shownName(row).endsWith(u'…')) << list()->shownName(row).toStdString();
    const QStringList summary = list()->shownSummary(row);
    ASSERT_EQ(summary.size(), 2);
    EXPECT_TRUE(summary[1].endsWith(u'…'));
    const AgentListView::RowGeometry geometry = list()->rowGeometry(row);
    EXPECT_EQ(toolTipAt(list(), geometry.name.center()), longName);
    EXPECT_EQ(toolTipAt(list(), geometry.summary.center()), longPreview);
    EXPECT_EQ(list()->shownName(1), "short");

    // The sidebar: the row's title ends in "…"; the group's title gives up its middle, and a wider
    // sidebar shows more of it.
    SessionSidebarList* side = sidebar();
    const QModelIndex rowIndex = side->sidebarModel()->indexOfRow("l1");
    const SessionSidebarList::Geometry rowGeometry = side->geometry(rowIndex);
    EXPECT_TRUE(rowGeometry.shownTitle.endsWith(u'…'));
    EXPECT_TRUE(rowGeometry.titleElided);
    EXPECT_EQ(toolTipAt(side, rowGeometry.title.center()), longName);
    const QModelIndex header = side->model()->index(0, 0);
    const auto shownGroupTitle = [&](int width) {
        navigator->splitter()->setSizes({width, 1180 - width});
        QApplication::processEvents();
        return side->geometry(header).shownTitle;
    };
    const QString narrow = shownGroupTitle(250);
    const QString wide = shownGroupTitle(420);
    for (const QString& shown : {narrow, wide}) {
        EXPECT_TRUE(shown.contains(u'…')) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith("/home")) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith("navigator")) << shown.toStdString();
    }
    EXPECT_GT(wide.size(), narrow.size() + 10);
    EXPECT_EQ(toolTipAt(side, side->geometry(header).title.center()), longWorkspace);
    vltest::saveSnapshot(*view, "main-window-long-texts");
    vltest::saveSnapshot(*navigator, "navigator-long-texts");
}

TEST_F(AgentLists, TheToolbarItemShowsAndHidesTheSidebar) {
    ASSERT_NO_FATAL_FAILURE(start({{"t1", "/w", "idle", "one", "x"}}));
    QAction* toggle = navigator->toggleSidebarAction();
    ASSERT_NE(toggle, nullptr);
    auto* toolbar = navigator->findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    QWidget* button = toolbar->widgetForAction(toggle);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(navigator->sidebar()->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(navigator->sidebar()->isVisible());
    EXPECT_FALSE(toggle->isChecked());
    QApplication::processEvents();
    vltest::saveSnapshot(*navigator, "navigator-sidebar-hidden");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(navigator->sidebar()->isVisible());
}
