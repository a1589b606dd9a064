#include "Support/Printers.h"
#include "platform/Graphemes.h"

#include <QTextBoundaryFinder>
#include <gtest/gtest.h>
#include <random>

using vl::Graphemes;

namespace {

const QString family =
    QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");                 // man ZWJ woman ZWJ girl
const QString flags = QString::fromUtf8("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"); // DE FR
const QString thumbsUp = QString::fromUtf8("\U0001F44D\U0001F3FD");                  // with skin tone
const QString accented = QString::fromUtf8("e\u0301");                               // e + combining acute

qsizetype finderLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0) {
        ++count;
    }
    return count;
}

} // namespace

TEST(Graphemes, CountsWhatTheUserSeesAsOneCharacter) {
    const struct {
        QString text;
        qsizetype length;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"a\n\rb", 4},
        {accented, 1},
        {accented + "x" + accented, 3},
        {QString::fromUtf8("a\u0308\u0301\u0323"), 1},
        {family, 1},
        {flags, 2},
        {thumbsUp, 1},
        {QString::fromUtf8("\u1100\u1161\u11A8"), 1}, // Hangul jamo forming one syllable
        {QString::fromUtf8("\u4e2d\u6587"), 2},
        {family + "!" + flags, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Graphemes::length(c.text), c.length) << c.text.toStdString();
    }
}

TEST(Graphemes, LimitsCountCharactersNotCodeUnits) {
    const QString three = family + family + family; // 24 code units
    EXPECT_FALSE(Graphemes::exceeds(three, 3));
    EXPECT_TRUE(Graphemes::exceeds(three, 2));
    EXPECT_FALSE(Graphemes::exceeds(QString(96, u'x'), 96));
    EXPECT_TRUE(Graphemes::exceeds(QString(97, u'x'), 96));
    EXPECT_FALSE(Graphemes::exceeds(u"", 0));
    EXPECT_TRUE(Graphemes::exceeds(u"a", 0));
}

TEST(Graphemes, CutsOnlyBetweenCharacters) {
    EXPECT_EQ(Graphemes::cut(family + family + "x", 2), family + family);
    EXPECT_EQ(Graphemes::cut(flags, 1), flags.left(4));
    EXPECT_EQ(Graphemes::cut(accented + accented, 1), accented);
    EXPECT_EQ(Graphemes::cut(thumbsUp + "abc", 1), thumbsUp);
    EXPECT_EQ(Graphemes::cut("a\r\nb", 2), "a\r\n");
    EXPECT_EQ(Graphemes::cut("abc", 3), "abc");
    EXPECT_EQ(Graphemes::cut("abc", 5), "abc");
    EXPECT_EQ(Graphemes::cut("abc", 0), "");
    EXPECT_EQ(Graphemes::cut(QString(1500, u'y'), 1000), QString(1000, u'y'));
}

TEST(Graphemes, AsciiShortcutAgreesWithTheBoundaryFinder) {
    std::mt19937 random(4231);
    const char alphabet[] = {'a', 'Z', '0', ' ', '\t', '\r', '\n', '\x01', '\x7f', '~'};
    for (int round = 0; round < 500; ++round) {
        QString text;
        for (int n = std::uniform_int_distribution<int>(0, 30)(random); n > 0; --n) {
            text +=
                QChar(alphabet[std::uniform_int_distribution<size_t>(0, std::size(alphabet) - 1)(random)]);
        }
        ASSERT_EQ(Graphemes::length(text), finderLength(text))
            << QString(text.toUtf8().toHex()).toStdString();
    }
}
