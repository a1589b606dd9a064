#include "Support/Snapshot.h"
#include "infrastructure/DiagnosticsSettingsView.h"

#include "infrastructure/AppDiagnostics.h"
#include "platform/ActivityIndicator.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::AppDiagnostics;
using vl::DiagnosticsSettingsView;

namespace {

QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts;
}

class DiagnosticsSettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_log = std::make_unique<AppDiagnostics>(
            m_root.path() + "/state/VantraLoom/logs", 2 * 1024 * 1024, 4,
            [] { return QDateTime::currentDateTimeUtc(); }, false);
        m_view = std::make_unique<DiagnosticsSettingsView>(*m_log);
        m_view->resize(640, 480);
        m_view->show();
    }

    QPushButton* button(const char* name) const { return m_view->findChild<QPushButton*>(name); }
    QLabel* resultLabel() const { return m_view->findChild<QLabel*>("export-result"); }

    void exportTo(const std::optional<QString>& destination) {
        m_view->setDestinationChooser([destination](QWidget*) { return destination; });
        QSignalSpy finished(m_view.get(), &DiagnosticsSettingsView::exportFinished);
        button("export-logs")->click();
        if (destination) {
            // While the export runs the button is off and the indicator spins.
            EXPECT_FALSE(button("export-logs")->isEnabled());
            EXPECT_TRUE(m_view->findChild<vl::ActivityIndicator*>()->isVisible());
            ASSERT_TRUE(finished.wait(30000));
        }
    }

    QTemporaryDir m_root;
    std::unique_ptr<AppDiagnostics> m_log;
    std::unique_ptr<DiagnosticsSettingsView> m_view;
};

TEST_F(DiagnosticsSettingsViewTest, ShowsTheTextsTheFolderAndTheButtons) {
    const QStringList texts = labelTexts(*m_view);
    for (const QString& expected :
         {QStringLiteral("诊断日志"),
          QStringLiteral(
              "自动记录连接阶段、网络错误、配置保存和内网服务状态。保留今天及前两天的日志，过期自动删除；"
              "每天最多 8 MB，写满后覆盖最早的日志。"),
          QStringLiteral("不记录密码、配对码、终端内容或聊天内容。日志包含连接地址，方便定位网络问题。"),
          QStringLiteral("日志目录"),
          QStringLiteral("重现一次问题后导出日志；客户端和作为内网服务的电脑都可分别导出。")}) {
        EXPECT_TRUE(texts.contains(expected)) << expected.toStdString();
    }
    auto* folder = m_view->findChild<QLabel*>("log-directory");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->text(), m_root.path() + "/state/VantraLoom/logs");
    EXPECT_EQ(folder->textFormat(), Qt::PlainText);
    EXPECT_TRUE(folder->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(button("open-log-folder")->text(), QStringLiteral("打开日志文件夹"));
    EXPECT_EQ(button("export-logs")->text(), QStringLiteral("导出日志\u2026"));
    EXPECT_FALSE(m_view->findChild<vl::ActivityIndicator*>()->isVisible());
    EXPECT_FALSE(resultLabel()->isVisible());
    vltest::saveSnapshot(*m_view, "diagnostics-settings");
}

TEST_F(DiagnosticsSettingsViewTest, OpeningTheFolderShowsWhyItFailed) {
    // Stand-ins for xdg-open: one that opens (it notes what it was asked), one that finds no
    // program for folders (xdg-open's status 3), and none at all.
    const QString asked = m_root.path() + "/asked";
    const auto script = [this](const QString& name, const QByteArray& body) {
        const QString path = m_root.path() + "/bin/" + name;
        QDir().mkpath(m_root.path() + "/bin");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    };
    const QString opens = script("opens", "printf '%s' \"$1\" > '" + asked.toUtf8() + "'\n");
    const QString noHandler = script("no-handler", "echo 'xdg-open: no method available' >&2\nexit 3\n");
    const QString missing = m_root.path() + "/bin/not-there";
    auto* failure = m_view->findChild<QLabel*>("open-log-folder-failure");
    ASSERT_TRUE(failure);

    struct Case {
        QString program;
        std::optional<QString> shown;
    };
    for (const Case& c : {
             Case{noHandler,
                  QStringLiteral("无法打开日志文件夹（no-handler 退出码 3）。请确认已安装文件管理器，"
                                 "或复制上面的日志目录后手动打开。")},
             Case{opens, std::nullopt}, // a success clears the last failure
             Case{missing, QStringLiteral("无法打开日志文件夹（not-there 无法启动）。请确认已安装文件管理器，"
                                          "或复制上面的日志目录后手动打开。")},
         }) {
        m_view->folderOpener().program = c.program;
        QSignalSpy answered(m_view.get(), &DiagnosticsSettingsView::folderOpened);
        button("open-log-folder")->click();
        ASSERT_TRUE(answered.wait(30000)) << c.program.toStdString();
        EXPECT_EQ(m_view->openFailure(), c.shown) << c.program.toStdString();
        EXPECT_EQ(failure->isVisible(), c.shown.has_value());
        EXPECT_EQ(failure->text(), c.shown.value_or(QString()));
    }
    QFile note(asked);
    ASSERT_TRUE(note.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(note.readAll()), m_log->directoryPath());
}

TEST_F(DiagnosticsSettingsViewTest, RendersAFailedOpenLightAndDark) {
    if (vltest::snapshotFolder().isEmpty())
        GTEST_SKIP() << "VL_PNG_DIR not set";
    vltest::inLightAndDark([this](const QString& suffix) {
        DiagnosticsSettingsView view(*m_log);
        view.resize(640, 420);
        view.show();
        view.folderOpener().program = m_root.path() + "/bin/not-there";
        QSignalSpy answered(&view, &DiagnosticsSettingsView::folderOpened);
        view.findChild<QPushButton*>("open-log-folder")->click();
        ASSERT_TRUE(answered.wait(30000));
        vltest::saveSnapshot(view, "diagnostics-settings-open-failed" + suffix);
    });
}

TEST_F(DiagnosticsSettingsViewTest, ExportWritesTheFileAndShowsTheOutcome) {
    exportTo(std::nullopt); // the user cancels: nothing changes
    EXPECT_FALSE(m_view->result());
    EXPECT_FALSE(m_view->isExporting());

    m_log->record("app.started", {{"version", "1.0"}});
    m_log->finishPendingWrites();
    const QString destination = m_root.path() + "/VantraLoom-diagnostics.log";
    exportTo(destination);
    EXPECT_EQ(m_view->result(), QStringLiteral("日志已导出。"));
    EXPECT_TRUE(resultLabel()->isVisible());
    EXPECT_EQ(resultLabel()->text(), QStringLiteral("日志已导出。"));
    EXPECT_TRUE(button("export-logs")->isEnabled());
    EXPECT_FALSE(m_view->findChild<vl::ActivityIndicator*>()->isVisible());
    QFile file(destination);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\"event\":\"app.started\""));
    vltest::saveSnapshot(*m_view, "diagnostics-settings-exported");

    exportTo(m_root.path() + "/missing-folder/export.log");
    EXPECT_EQ(resultLabel()->text(), QStringLiteral("无法写入日志文件，请检查目录权限和磁盘空间。"));
}

TEST_F(DiagnosticsSettingsViewTest, AFailedLogWriteMakesTheExportFailToo) {
    // A file where the log folder should be: the next event cannot be written.
    QDir().mkpath(m_root.path() + "/state/VantraLoom");
    QFile blocker(m_log->directoryPath());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_log->record("lost");
    m_log->finishPendingWrites();

    exportTo(m_root.path() + "/export.log");
    EXPECT_EQ(resultLabel()->text(), QStringLiteral("无法写入日志文件，请检查目录权限和磁盘空间。"));
    EXPECT_FALSE(QFile::exists(m_root.path() + "/export.log"));
}

} // namespace
