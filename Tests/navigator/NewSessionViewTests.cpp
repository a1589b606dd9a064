#include "Support/Snapshot.h"
#include "navigator/NewSessionView.h"

#include "Support/TestRelayServer.h"
#include "Support/UrlRecorder.h"
#include "navigator/MacSessionCreation.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using vl::MacSessionCreation;
using vl::MessagePackValue;
using vl::NewSessionView;
using Phase = vl::MacSessionCreation::Phase;

namespace {} // namespace

TEST(NewSessionWindow, ChoosesAnAgentAndShowsFailures) {
    vltest::TestRelayServer server;
    server.setSecret(QStringLiteral("pw"));
    MessagePackValue::Map agents{{QStringLiteral("claude"), MessagePackValue::fromMap({})},
                                 {QStringLiteral("codex"), MessagePackValue::fromMap({})}};
    server.answer(QStringLiteral("config_get"),
                  {{QStringLiteral("t"), MessagePackValue::fromString(QStringLiteral("config_info"))},
                   {QStringLiteral("agents"), MessagePackValue::fromMap(agents)}});
    auto profile = server.profile(vl::ConnectionMode::direct);
    profile.hostID = QStringLiteral("host-1");
    MacSessionCreation creation(profile, QStringLiteral("build-box · 工作站"));
    NewSessionView view(&creation);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return creation.phase() == Phase::choosing; }, 20000));
    EXPECT_EQ(view.width(), 460);
    EXPECT_EQ(view.agentPicker()->count(), 3);
    EXPECT_EQ(view.agentPicker()->currentText(), QStringLiteral("codex"));
    EXPECT_TRUE(view.createButton()->isEnabled());
    EXPECT_EQ(view.cancelButton()->text(), QStringLiteral("取消"));
    QTest::qWait(50);
    vltest::saveSnapshot(view, QStringLiteral("new-session-choosing"));

    view.agentPicker()->setCurrentIndex(0);
    emit view.agentPicker()->activated(0);
    EXPECT_EQ(creation.agent(), QString());

    server.connection(0)->close(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return creation.phase() == Phase::failed; }, 20000));
    EXPECT_EQ(view.cancelButton()->text(), QStringLiteral("关闭"));
    EXPECT_FALSE(view.createButton()->isEnabled());
    EXPECT_EQ(view.errorLabel()->text(),
              QStringLiteral("无法连接此 Host，请检查连接设置后重新打开新建对话。"));
    QTest::qWait(50);
    vltest::saveSnapshot(view, QStringLiteral("new-session-failed"));

    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_FALSE(view.isVisible());
}
