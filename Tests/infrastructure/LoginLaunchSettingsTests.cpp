#include "Support/Snapshot.h"
#include "infrastructure/LoginLaunchSettings.h"

#include "Support/UrlRecorder.h"
#include "infrastructure/LoginLaunchService.h"
#include "infrastructure/LoginLaunchSettingsView.h"
#include "infrastructure/SystemLoginLaunchService.h"
#include "platform/ActivityIndicator.h"
#include "platform/PlatformError.h"
#include "platform/PlatformFailure.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::LoginItem;
using vl::LoginLaunchSettings;
using Status = LoginItem::Status;

namespace {

// A service whose answers the test gives by hand.
class ManualService : public vl::LoginLaunchService {
public:
    QFuture<Status> status() override {
        statusCalls.append(std::make_shared<QPromise<Status>>());
        statusCalls.last()->start();
        if (autoStatus) {
            answerStatus(statusCalls.size() - 1, *autoStatus);
        }
        return statusCalls.last()->future();
    }
    QFuture<void> setEnabled(bool enabled) override {
        changes.append(enabled);
        changeCalls.append(std::make_shared<QPromise<void>>());
        changeCalls.last()->start();
        return changeCalls.last()->future();
    }

    void answerStatus(qsizetype call, Status status) {
        statusCalls[call]->addResult(status);
        statusCalls[call]->finish();
    }
    void finishChange(qsizetype call, std::optional<QString> failure = std::nullopt) {
        if (failure) {
            changeCalls[call]->setException(std::make_exception_ptr(vl::PlatformFailure(
                vl::PlatformError("Test", 1, {{vl::PlatformError::localizedDescriptionKey, *failure}}))));
        }
        changeCalls[call]->finish();
    }

    std::optional<Status> autoStatus;
    QList<std::shared_ptr<QPromise<Status>>> statusCalls;
    QList<std::shared_ptr<QPromise<void>>> changeCalls;
    QList<bool> changes;
};

void settle(const QFuture<void>& future) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 30000));
    QCoreApplication::processEvents();
}

TEST(LoginLaunchSettings, StatusLines) {
    auto service = std::make_shared<ManualService>();
    LoginLaunchSettings settings(service);
    EXPECT_EQ(settings.description(), QStringLiteral("正在读取系统登录项…"));
    const struct {
        Status status;
        QString text;
        bool requested;
    } cases[] = {
        {Status::notRegistered, QStringLiteral("未开启。"), false},
        {Status::enabled, QStringLiteral("已开启，登录电脑后自动打开 VantraLoom。"), true},
        {Status::requiresApproval, QStringLiteral("需要在系统设置的「登录项与扩展」中允许 VantraLoom。"),
         true},
        {Status::notFound, QStringLiteral("尚未登记登录启动，开启后由系统管理。"), false},
        {static_cast<Status>(7), QStringLiteral("无法读取登录启动状态，请查看系统设置。"), false},
    };
    for (const auto& c : cases) {
        service->autoStatus = c.status;
        settle(settings.refresh());
        EXPECT_EQ(settings.description(), c.text);
        EXPECT_EQ(settings.requested(), c.requested);
    }
}

TEST(LoginLaunchSettings, TheToggleWritesAndRemovesTheAutostartEntry) {
    QTemporaryDir dir;
    const QString entry = dir.path() + "/config/autostart/vantraloom-controlcenter.desktop";
    LoginLaunchSettings settings(
        std::make_shared<vl::SystemLoginLaunchService>(LoginItem(entry, "/usr/bin/true")));
    vl::LoginLaunchSettingsView view(settings);
    auto* toggle = view.findChild<QCheckBox*>("launch-at-login");
    auto* status = view.findChild<QLabel*>("launch-at-login-status");
    EXPECT_EQ(toggle->text(), QStringLiteral("登录电脑后自动启动"));
    EXPECT_FALSE(toggle->isEnabled()); // until the first read
    EXPECT_EQ(status->text(), QStringLiteral("正在读取系统登录项…"));

    view.resize(480, 160);
    view.show(); // showing the rows reads the state
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.loaded(); }, 30000));
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_EQ(status->text(), QStringLiteral("未开启。"));
    EXPECT_FALSE(view.findChild<QPushButton*>("open-login-items")->isVisible());

    toggle->click();
    EXPECT_TRUE(settings.updating());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_TRUE(view.findChild<vl::ActivityIndicator*>()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !settings.updating(); }, 30000));
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(status->text(), QStringLiteral("已开启，登录电脑后自动打开 VantraLoom。"));
    vltest::saveSnapshot(view, "launch-at-login-on");

    toggle->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !settings.updating(); }, 30000));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(toggle->isChecked());
}

TEST(LoginLaunchSettings, AFailedChangeShowsTheErrorAndTheRealState) {
    QTemporaryDir dir;
    QFile blocker(dir.path() + "/autostart"); // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginLaunchSettings settings(std::make_shared<vl::SystemLoginLaunchService>(
        LoginItem(dir.path() + "/autostart/e.desktop", "/usr/bin/true")));
    vl::LoginLaunchSettingsView view(settings);
    view.resize(480, 160);
    view.show();
    settle(settings.setEnabled(true));
    ASSERT_TRUE(settings.error());
    EXPECT_TRUE(settings.error()->startsWith(QStringLiteral("无法更改登录启动：")))
        << settings.error()->toStdString();
    EXPECT_EQ(settings.status(), Status::notRegistered);
    auto* error = view.findChild<QLabel*>("launch-at-login-error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), *settings.error());
    vltest::saveSnapshot(view, "launch-at-login-error");
}

TEST(LoginLaunchSettings, ARefreshStartedBeforeAChangeIsDropped) {
    auto service = std::make_shared<ManualService>();
    LoginLaunchSettings settings(service);
    const QFuture<void> refresh = settings.refresh(); // status call 0, still open
    const QFuture<void> change = settings.setEnabled(true);
    EXPECT_TRUE(settings.setEnabled(false).isFinished()); // a second change while one runs is ignored
    EXPECT_TRUE(settings.refresh().isFinished());         // and so is a refresh
    EXPECT_EQ(service->changes, QList<bool>{true});

    service->finishChange(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->statusCalls.size() == 2; }, 30000));
    service->answerStatus(1, Status::enabled);
    settle(change);
    EXPECT_EQ(settings.status(), Status::enabled);

    service->answerStatus(0, Status::notRegistered); // the old answer arrives late
    settle(refresh);
    EXPECT_EQ(settings.status(), Status::enabled);
    EXPECT_FALSE(settings.updating());
}

TEST(LoginLaunchSettings, BecomingActiveReadsTheStateAndClearsAnOldError) {
    auto service = std::make_shared<ManualService>();
    service->autoStatus = Status::notRegistered;
    LoginLaunchSettings settings(service);
    vl::LoginLaunchSettingsView view(settings);
    settle(settings.refresh());

    service->autoStatus.reset();
    const QFuture<void> change = settings.setEnabled(true);
    service->finishChange(0, QStringLiteral("not allowed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->statusCalls.size() == 2; }, 30000));
    service->answerStatus(1, Status::notRegistered);
    settle(change);
    EXPECT_EQ(settings.error(), QStringLiteral("无法更改登录启动：not allowed"));

    // Approved elsewhere; the application comes to the front.
    service->autoStatus = Status::requiresApproval;
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.status() == Status::requiresApproval; }, 30000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(settings.error());
    EXPECT_TRUE(view.findChild<QCheckBox*>("launch-at-login")->isChecked());
    EXPECT_FALSE(view.findChild<QLabel*>("launch-at-login-error")->isVisibleTo(&view));
    EXPECT_TRUE(view.findChild<QPushButton*>("open-login-items")->isVisibleTo(&view));
}

} // namespace
