// A session's images picker against the model and the test relay: whatever ends the session
// while its picker is open without the user's doing, the picker goes with it and nothing runs on
// the freed session.
#include "RelayModelOptions.h"
#include "Support/ShownDialog.h"
#include "Support/TestRelayServer.h"
#include "app/ControlCenterModel.h"
#include "chat/MacNotificationCoordinator.h"
#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionWindowMode.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalSessionController.h"
#include "terminal/TerminalWindowController.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using vl::AgentRecord;
using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ControlCenterModel;
using vl::TerminalSessionController;
using vltest::TestRelayConnection;
using vltest::TestRelayServer;
using V = vl::MessagePackValue;

namespace {

constexpr int deadline = 60000;

V str(const QString& text) {
    return V::fromString(text);
}

// Sessions "1" to "6" of one relay; each attaches with its number as sid.
void serveSixSessions(TestRelayServer& server) {
    server.setSecret("pw");
    V::Array sessions;
    for (int id = 1; id <= 6; ++id)
        sessions.append(V::fromMap({{"sessionId", str(QString::number(id))},
                                    {"command", str("zsh")},
                                    {"status", str("approval")},
                                    {"name", str("Agent " + QString::number(id))},
                                    {"workspace", str("/src/loom")},
                                    {"createdAt", V::fromInt(1712000000000 + id)}}));
    server.answer("session_list", {{"t", str("session_list_result")}, {"sessions", V::fromArray(sessions)}});
    server.on("attach", [](TestRelayConnection& connection, const V::Map& request) {
        const int sid = request.value("sessionId").asString()->toInt();
        connection.sendControl(
            {{"t", str("attach_ok")}, {"sessionId", request.value("sessionId")}, {"sid", V::fromInt(sid)}});
    });
}

// A click on the desktop notification of the listed session `id`.
void clickNotification(ControlCenterModel& model, const ConnectionSettings& profile, const QString& id) {
    for (const AgentRecord& agent : model.agents())
        if (agent.sessionId == id) {
            model.notifications().receive("default",
                                          vl::MacNotificationCoordinator::request(agent, profile).userInfo);
            return;
        }
    ADD_FAILURE() << "session " << id.toStdString() << " is not listed";
}

} // namespace

// The picker is modal, so the user can do nothing else meanwhile; what ends the session comes
// from outside: clicks on other sessions' notifications evict it from the navigator, or its relay
// changes its profile and a click on its own notification reopens it, which replaces its window.
TEST(ImagePicker, GoesWithItsSessionWhateverEndsIt) {
    enum class Trigger { evicted, windowReplaced };
    for (const auto& [trigger, name] :
         {std::pair{Trigger::evicted, "navigator: evicted by notifications of other sessions"},
          std::pair{Trigger::windowReplaced,
                    "window: reopened from its notification after the relay changed its profile"}}) {
        SCOPED_TRACE(name);
        const bool navigatorMode = trigger == Trigger::evicted;
        QTemporaryDir folder;
        vl::UserDefaults defaults(folder.filePath("defaults.ini"));
        defaults.setValue("agentNotificationsEnabled", false);
        if (navigatorMode)
            defaults.setValue(vl::SessionWindowMode::defaultsKey, "navigator");
        TestRelayServer server;
        serveSixSessions(server);
        // A relay-level profile: the relay names its Host later.
        const ConnectionSettings profile = server.profile(ConnectionMode::direct);
        ControlCenterModel model(relayModelOptions(folder, defaults, profile));
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.agents().size() == 6; }, deadline));

        clickNotification(model, profile, "1");
        const QString key1 = vl::UUIDText::string(profile.profileID) + ":1";
        const auto shown = [&]() -> TerminalSessionController* {
            if (navigatorMode)
                return model.sessionNavigator() ? model.sessionNavigator()->controller().visibleSession()
                                                : nullptr;
            return model.terminals().contains(key1) ? model.terminals().value(key1)->session() : nullptr;
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown() && shown()->sid() == 1; }, deadline));
        QPointer<QWidget> view = shown()->view();
        QPushButton* images = nullptr;
        for (QPushButton* button : view->findChildren<QPushButton*>())
            if (button->accessibleName() == "添加图片")
                images = button;
        ASSERT_NE(images, nullptr);

        bool ended = false;
        const auto end = vltest::whenShown<QFileDialog>("添加图片", [&](QFileDialog* picker) {
            QPointer<QFileDialog> open(picker);
            switch (trigger) {
            case Trigger::evicted:
                for (const QString id : {"2", "3", "4", "5", "6"}) {
                    clickNotification(model, profile, id);
                    EXPECT_TRUE(QTest::qWaitFor(
                        [&] {
                            const TerminalSessionController* visible =
                                model.sessionNavigator()->controller().visibleSession();
                            return visible && visible->agent().sessionId == id && visible->sid();
                        },
                        deadline));
                }
                break;
            case Trigger::windowReplaced: {
                // The model's own link asks for the session list and attaches nothing.
                TestRelayConnection* modelLink = nullptr;
                for (int i = 0; i < server.connectionCount(); ++i)
                    if (server.connection(i)->isConnected() &&
                        server.connection(i)->controls("attach").isEmpty())
                        modelLink = server.connection(i);
                ASSERT_NE(modelLink, nullptr);
                modelLink->sendControl(
                    {{"t", str("host_list_result")},
                     {"hosts",
                      V::fromArray({V::fromMap({{"hostId", str("studio")}, {"name", str("Studio")}})})},
                     {"selectedHostId", str("studio")}});
                EXPECT_TRUE(
                    QTest::qWaitFor([&] { return model.activeProfile()->hostID == "studio"; }, deadline));
                clickNotification(model, *model.activeProfile(), "1");
                break;
            }
            }
            EXPECT_TRUE(QTest::qWaitFor([&] { return !view; }, deadline)) << "the session was not ended";
            EXPECT_TRUE(QTest::qWaitFor([&] { return !open; }, deadline))
                << "the picker outlived its session";
            ended = true;
        });
        images->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, deadline));
        QApplication::processEvents();
        EXPECT_EQ(vltest::shownDialog<QFileDialog>("添加图片"), nullptr);
        if (trigger == Trigger::windowReplaced) {
            // The session's new window works on.
            ASSERT_TRUE(QTest::qWaitFor([&] { return shown() && shown()->sid() == 1; }, deadline));
            EXPECT_EQ(shown()->connection()->hostID, "studio");
        }
        model.disconnectTerminals();
    }
}
