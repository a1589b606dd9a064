#include "Support/QtPrinters.h"
#include "platform/Graphemes.h"
#include "platform/UnicodeText.h"

#include <gtest/gtest.h>

using vl::Graphemes;
using vl::UnicodeText;

namespace {
const QString eAcuteComposed = QString::fromUtf8("\u00E9");
const QString eAcuteDecomposed = QString::fromUtf8("e\u0301");
const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one ZWJ sequence
const QString thumbsUpDark = QString::fromUtf8("\U0001F44D\U0001F3FF");
const QString flag = QString::fromUtf8("\U0001F1E9\U0001F1EA");
} // namespace

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    EXPECT_EQ(Graphemes::length(QStringLiteral("")), 0);
    EXPECT_EQ(Graphemes::length(QStringLiteral("abc")), 3);
    EXPECT_EQ(Graphemes::length(eAcuteDecomposed), 1);
    EXPECT_EQ(Graphemes::length(family + thumbsUpDark + flag), 3);
    EXPECT_EQ(Graphemes::length(QString::fromUtf8("你好")), 2);
    EXPECT_EQ(Graphemes::length(QStringLiteral("\r\n")), 1);
}

TEST(UnicodeText, PrefixNeverSplitsACharacter) {
    const QString text = "a" + eAcuteDecomposed + family + "z";
    EXPECT_EQ(Graphemes::cut(text, 0), "");
    EXPECT_EQ(Graphemes::cut(text, 2), "a" + eAcuteDecomposed);
    EXPECT_EQ(Graphemes::cut(text, 3), "a" + eAcuteDecomposed + family);
    EXPECT_EQ(Graphemes::cut(text, 4), text);
    EXPECT_EQ(Graphemes::cut(text, 99), text);
}

TEST(UnicodeText, EqualityIsCanonicalEquivalence) {
    EXPECT_TRUE(UnicodeText::equal("caf" + eAcuteComposed, "caf" + eAcuteDecomposed));
    EXPECT_FALSE(UnicodeText::equal("Abc", "abc"));
    EXPECT_FALSE(UnicodeText::equal("abc", "abc "));
    EXPECT_TRUE(UnicodeText::equalIgnoringCase("WSS://Host", "wss://host"));
    EXPECT_TRUE(UnicodeText::equalIgnoringCase(QString::fromUtf8("\u00C9"), eAcuteDecomposed));
    EXPECT_FALSE(UnicodeText::equalIgnoringCase("wss://a", "wss://b"));
}
