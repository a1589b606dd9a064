#include "peer/MacPeerService.h"
#include "peer/MacPeerSettingsView.h"

#include "Support/QtPrinters.h"

#include "Support/Snapshot.h"
#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vl::ConnectionSettings;
using vl::MacPeerPermission;
using vl::MacPeerService;
using vl::MacPeerSettingsView;

namespace {

ConnectionSettings host(const QString& name, const QString& hostID) {
    return ConnectionSettings(QUuid::createUuid(), "wss://relay.example/r/" + name, hostID, "secret-" + name,
                              "", name, std::nullopt);
}

// A service without a file (nothing connects: the page is given profiles, the service no
// refresh), and real folders to open.
class MacPeerSettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_base = QFileInfo(m_tmp.path()).canonicalFilePath();
        for (int i = 0; i < 34; ++i) {
            QDir().mkpath(folder(i));
        }
    }
    QString folder(int i) const { return m_base + QStringLiteral("/f%1").arg(i); }
    bool shown(QWidget& page, const char* name) {
        auto* widget = page.findChild<QWidget*>(name);
        return widget && widget->isVisibleTo(&page);
    }

    QTemporaryDir m_tmp;
    QString m_base;
    MacPeerService m_service{std::nullopt};
};

TEST_F(MacPeerSettingsViewTest, WithoutAHostOnlyTheHintShows) {
    MacPeerSettingsView page(m_service, {host("nohost", "")});
    page.resize(680, 700);
    EXPECT_EQ(page.findChild<QLabel*>("peer-host-status")->text(), "请先添加连接，并等待发现具体 Host。");
    EXPECT_FALSE(shown(page, "peer-enabled"));
    EXPECT_TRUE(page.findChildren<QPushButton*>("peer-host-row").isEmpty());
    vltest::saveSnapshot(page, "peer-page-no-host");
}

TEST_F(MacPeerSettingsViewTest, EditsTheGrantOfTheChosenHost) {
    const ConnectionSettings first = host("书房 Mac", "h1");
    const ConnectionSettings second = host("Build box", "h2");
    MacPeerSettingsView page(m_service, {host("nohost", ""), first, second});
    page.resize(680, 1000);
    page.setFolderChooser([this](QWidget*) { return QStringList{folder(0), folder(1), folder(2)}; });
    EXPECT_EQ(page.profile()->profileID, first.profileID);
    EXPECT_EQ(page.findChildren<QPushButton*>("peer-host-row").size(), 2);
    EXPECT_EQ(page.findChild<QLabel*>("peer-host-status")->text(), "等待连接");

    // Commands on an enabled grant without a folder are refused; the switch shows the stored value.
    page.findChild<QCheckBox*>("peer-enabled")->click();
    page.findChild<QCheckBox*>("peer-execute")->click();
    EXPECT_FALSE(page.findChild<QCheckBox*>("peer-execute")->isChecked());
    EXPECT_EQ(m_service.error(),
              QString("请先选择开放目录；命令执行以该目录为工作目录，但不受目录沙箱限制。"));
    EXPECT_TRUE(shown(page, "peer-service-error"));

    page.chooseRoots();
    EXPECT_EQ(m_service.permission(first).roots, (QStringList{folder(0), folder(1), folder(2)}));
    page.findChild<QCheckBox*>("peer-execute")->click();
    page.findChild<QPushButton*>("peer-files-rw")->click();
    EXPECT_EQ(m_service.permission(first),
              (MacPeerPermission{
                  true, {folder(0), folder(1), folder(2)}, MacPeerPermission::FileAccess::rw, true}));
    EXPECT_FALSE(m_service.error());
    // Beside the read-write choice: what write access to start-up files lets a peer do.
    EXPECT_TRUE(shown(page, "peer-files-rw-warning"));
    EXPECT_TRUE(page.findChild<QLabel*>("peer-files-rw-warning")->text().contains("执行命令"));
    // Beside the command switch: this desktop asks for no privacy grant of its own after this one.
    const QLabel* executeWarning = nullptr;
    for (const QLabel* label : page.findChildren<QLabel*>())
        if (label->text().startsWith("目录限制只约束文件工具"))
            executeWarning = label;
    ASSERT_NE(executeWarning, nullptr);
    EXPECT_EQ(executeWarning->text(),
              "目录限制只约束文件工具，不限制命令执行。开启命令权限后，远端 Agent 可以访问当前用户能访问的"
              "其他目录与资源。系统不会另行询问隐私授权。");

    page.makeDefault(folder(2));
    EXPECT_EQ(m_service.permission(first).roots, (QStringList{folder(2), folder(0), folder(1)}));
    page.removeRoot(folder(0));
    EXPECT_EQ(m_service.permission(first).files, MacPeerPermission::FileAccess::rw);
    vltest::saveSnapshot(page, "peer-page-two-hosts");

    // 31 folders, then two more: refused whole, nothing stored, the text kept.
    QStringList many;
    for (int i = 3; i < 32; ++i) {
        many.append(folder(i));
    }
    page.addRoots(many);
    ASSERT_EQ(m_service.permission(first).roots.size(), 31);
    page.findChild<QLineEdit*>("peer-root-input")->setText(folder(32));
    page.addRoots({folder(32), folder(33)});
    EXPECT_EQ(page.editorError(), QString("最多可开放 32 个目录。"));
    EXPECT_EQ(m_service.permission(first).roots.size(), 31);
    EXPECT_EQ(page.input(), folder(32));
    page.addRoots({folder(32)});
    EXPECT_EQ(page.input(), "");
    EXPECT_FALSE(page.editorError());

    // The other host: a fresh editor, its own (closed) grant.
    page.findChild<QLineEdit*>("peer-root-input")->setText("half typed");
    page.select(second.profileID);
    EXPECT_EQ(page.input(), "");
    EXPECT_EQ(m_service.permission(second), MacPeerPermission{});
    EXPECT_FALSE(page.findChild<QCheckBox*>("peer-enabled")->isChecked());

    // Removing the last folder of an enabled grant closes files and commands, not the switch.
    page.select(first.profileID);
    for (const QString& root : m_service.permission(first).roots) {
        page.removeRoot(root);
    }
    EXPECT_EQ(m_service.permission(first),
              (MacPeerPermission{true, {}, MacPeerPermission::FileAccess::off, false}));

    page.addRoots({"~/definitely-missing-folder"});
    EXPECT_EQ(page.editorError(), QString("路径不存在或无权访问。"));
    page.findChild<QCheckBox*>("peer-execute")->click();
    vltest::saveSnapshot(page, "peer-page-error");

    page.findChild<QPushButton*>("peer-revoke")->click();
    EXPECT_EQ(m_service.permission(first), MacPeerPermission{});

    // The selected profile disappears: back to the first with a Host id.
    page.select(second.profileID);
    page.setProfiles({first});
    EXPECT_EQ(page.profile()->profileID, first.profileID);
}

} // namespace
