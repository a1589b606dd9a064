#include "platform/QtTranslations.h"

#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

const QString childTest = QStringLiteral("QtTranslationsInLocale.QtTextsAreInTheDesktopLanguage");

// What each locale shows of Qt's texts below; an empty list for a locale only checked to differ
// from English.
const QList<std::pair<QString, QStringList>> expectedTexts = {
    {"zh_CN.UTF-8",
     {"撤消(&U)\tCtrl+Z", "重做(&R)\tCtrl+Y", "剪切(&T)\tCtrl+X", "复制(&C)\tCtrl+C", "粘贴(&P)\tCtrl+V",
      "删除", "全选\tCtrl+A", "查找范围：", "文件名称(&N)：", "文件类型：", "保存(&S)", "取消"}},
    {"C",
     {"&Undo\tCtrl+Z", "&Redo\tCtrl+Y", "Cu&t\tCtrl+X", "&Copy\tCtrl+C", "&Paste\tCtrl+V", "Delete",
      "Select All\tCtrl+A", "Look in:", "File &name:", "Files of type:", "&Save", "Cancel"}},
    // A right-to-left language.
    {"ar_EG.UTF-8", {}},
};

// The texts of Qt's own widgets a user meets: a text field's context menu, and the labels and
// buttons of the file dialog that saves a log.
QStringList qtTexts(const QString& snapshotName) {
    QStringList texts;
    QLineEdit field(QStringLiteral("text"));
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts << action->text();
        }
    }
    QFileDialog dialog(nullptr, QStringLiteral("导出日志…"), QString(),
                       QStringLiteral("纯文本 (*.log *.txt)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        texts << dialog.findChild<QLabel*>(name)->text();
    }
    const auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    for (const QAbstractButton* button : buttons->buttons()) {
        texts << button->text();
    }
    dialog.resize(640, 400);
    vltest::saveSnapshot(dialog, snapshotName);
    return texts;
}

} // namespace

// Runs as the child of the next test, in the locale its role names.
TEST(QtTranslationsInLocale, QtTextsAreInTheDesktopLanguage) {
    const auto expected = std::find_if(expectedTexts.begin(), expectedTexts.end(),
                                       [](const auto& locale) { return vltest::isChild(locale.first); });
    if (expected == expectedTexts.end()) {
        GTEST_SKIP()
            << "runs only as the child process of QtTranslations.QtsDialogsAndMenusFollowTheDesktopLanguage";
    }
    vl::QtTranslations::install();
    const QStringList texts = qtTexts("qt-dialog-texts-" + expected->first.section('.', 0, 0));
    if (expected->second.isEmpty()) {
        EXPECT_NE(texts, expectedTexts[1].second) << "translated";
    } else {
        EXPECT_EQ(texts, expected->second);
    }
    // The application's texts run left to right whatever language Qt's texts are in: its windows
    // are not mirrored.
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

// The application loads Qt's translations for the desktop's language, so Qt's own dialogs and
// menus read as the rest of the desktop does; in the C locale they stay English.
TEST(QtTranslations, QtsDialogsAndMenusFollowTheDesktopLanguage) {
    for (const auto& [locale, texts] : expectedTexts) {
        const auto child = vltest::runChildTest(
            childTest, locale, {{"LANG", locale}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}});
        EXPECT_TRUE(child.passed()) << locale.toStdString() << ":\n" << child.output.toStdString();
    }
}
