#include "platform/ApplicationFont.h"

#include "Support/ChildTestProcess.h"
#include "Support/QtPrinters.h"
#include "Support/Snapshot.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QLabel>
#include <QLocale>
#include <QRawFont>
#include <QTextLayout>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using vl::ApplicationFont;

namespace {

// The glyph runs of `text` laid out on one line in `font`.
QList<QGlyphRun> runs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.glyphRuns();
}

QString describe(const QRawFont& font) {
    return font.familyName() + QLatin1Char(' ') + font.styleName();
}

} // namespace

// Every Han character of a text in the application font comes from the one Simplified Chinese
// family, in the face that family has for the weight asked for, whatever other CJK fonts are
// installed; Latin text comes from the first family the font names.
TEST(ApplicationFont, DrawsEveryHanCharacterInOneSimplifiedChineseFamilyAtTheWeightAskedFor) {
    ASSERT_TRUE(QFontDatabase::hasFamily(ApplicationFont::hanFamily)) << "fonts-noto-cjk is installed";
    const QStringList texts = {"添加连接", "新建对话", "终端连接中断", "无法连接服务器"};
    for (const QFont::Weight weight : {QFont::Normal, QFont::DemiBold, QFont::Bold}) {
        QFont font = QApplication::font();
        font.setWeight(weight);
        QFont han(ApplicationFont::hanFamily);
        han.setWeight(weight);
        const QString face = describe(QRawFont::fromFont(han, QFontDatabase::SimplifiedChinese));
        for (const QString& text : texts) {
            for (const QGlyphRun& run : runs(text, font)) {
                EXPECT_EQ(describe(run.rawFont()), face) << text.toStdString() << " at weight " << weight;
            }
        }
        for (const QGlyphRun& run : runs("Sim Host", font)) {
            EXPECT_EQ(run.rawFont().familyName(), font.families().value(0)) << "at weight " << weight;
        }
    }

    // What a reader sees: the same texts in the three weights.
    QWidget page;
    auto* rows = new QVBoxLayout(&page);
    for (const QFont::Weight weight : {QFont::Normal, QFont::DemiBold, QFont::Bold}) {
        auto* label = new QLabel(texts.join(QStringLiteral("  ")) + QStringLiteral("  Sim Host"));
        QFont font = label->font();
        font.setWeight(weight);
        font.setPixelSize(28);
        label->setFont(font);
        rows->addWidget(label);
    }
    page.adjustSize();
    vltest::saveSnapshot(page, "application-font-han-weights-" + QLocale::system().name());
}

// The same in the locales whose generic font is itself a CJK font of other glyph forms (Japanese,
// Traditional Chinese) and in the C locale, each set before the program starts.
TEST(ApplicationFont, DrawsHanCharactersInOneSimplifiedChineseFamilyWhateverTheLocale) {
    for (const QString locale : {"C", "ja_JP.UTF-8", "zh_TW.UTF-8"}) {
        const auto child = vltest::runChildTest(
            "ApplicationFont.DrawsEveryHanCharacterInOneSimplifiedChineseFamilyAtTheWeightAskedFor", locale,
            {{"LANG", locale}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}});
        EXPECT_TRUE(child.passed()) << locale.toStdString() << ":\n" << child.output.toStdString();
    }
}
