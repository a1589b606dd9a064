#include "platform/JsonWriter.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

#include <limits>

using vl::JsonWriter;

TEST(JsonWriter, CompactTextWithEscapedSolidusAndRawNonAscii) {
    const QJsonObject object{{"url", "wss://h/r"},
                             {"text", QString::fromUtf8("中文 é \"q\" \\ \t\n\r\b\f\x01\x1f\x7f")}};
    EXPECT_EQ(*JsonWriter::write(object), QByteArray(R"({"text":"中文 é \"q\" \\ \t\n\r\b\f\u0001\u001f)") +
                                              "\x7f" + R"(","url":"wss:\/\/h\/r"})");
}

TEST(JsonWriter, SortsKeysByCodePointAtEveryDepth) {
    // U+FF01 sorts before U+1F600 by code point, after it by UTF-16 unit.
    const QJsonObject object{{"time", 1},
                             {"fields", QJsonObject{{"b", "1"}, {"B", "2"}, {"a", "3"}}},
                             {"event", "x"},
                             {QString::fromUtf8("\xF0\x9F\x98\x80"), 1},
                             {QString::fromUtf8("\xEF\xBC\x81"), 2}};
    EXPECT_EQ(*JsonWriter::write(object, {.sortedKeys = true}),
              QByteArray(R"({"event":"x","fields":{"B":"2","a":"3","b":"1"},"time":1,"！":2,"😀":1})"));
}

TEST(JsonWriter, NumbersKeepIntegersWholeAndRefuseNonFinite) {
    const QJsonArray array{qint64(9007199254740993LL), 1.0, 0.5, -3, 1e300, true, false, QJsonValue()};
    EXPECT_EQ(*JsonWriter::write(array), QByteArray("[9007199254740993,1,0.5,-3,1e+300,true,false,null]"));
    EXPECT_FALSE(JsonWriter::write(QJsonArray{std::numeric_limits<double>::infinity()}).has_value());
}

TEST(JsonWriter, PrettyPrintedTextIsIndentedAndReadsBack) {
    const QJsonObject object{{"b", QJsonArray{1, QJsonObject{}}}, {"a", QJsonArray{}}};
    const QByteArray text = *JsonWriter::write(object, {.sortedKeys = true, .prettyPrinted = true});
    EXPECT_EQ(text, QByteArray("{\n  \"a\" : [],\n  \"b\" : [\n    1,\n    {}\n  ]\n}"));
    EXPECT_EQ(QJsonDocument::fromJson(text).object(), object);
}

// A surrogate without its partner has no UTF-8 form: it is written as its escape, so a value read
// from a file (where the escape put it) is written back as it was read, keys included.
TEST(JsonWriter, LoneSurrogatesAreWrittenAsTheirEscapes) {
    const QByteArray stored = R"({"a\udc00":"x\ud800y","b":"\ud83d\ude00 \ude00\ud83d","c":"😀é"})";
    const QJsonObject read = QJsonDocument::fromJson(stored).object();
    ASSERT_EQ(read.value(QString("a") + QChar(0xdc00)).toString(), QString("x") + QChar(0xd800) + "y")
        << "the reader keeps lone surrogates";
    const QByteArray written = *JsonWriter::write(read);
    EXPECT_EQ(written, QByteArray(R"({"a\udc00":"x\ud800y","b":")") + "😀" + R"( \ude00\ud83d","c":"😀é"})");
    EXPECT_EQ(QJsonDocument::fromJson(written).object(), read);
}
