#include "Shared/codec/MessagePack.h"
#include "Support/Bytes.h"
#include "Support/Printers.h"

#include <QRandomGenerator>
#include <QStringDecoder>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

using vl::MessagePack;
using vl::MessagePackError;
using V = vl::MessagePackValue;
using vltest::bytes;

namespace {

QByteArray encode(const V& value) {
    MessagePack::Encoder encoder;
    encoder.write(value);
    return std::move(encoder).output();
}

// Decodes one encoded value by wrapping it in {"v": …}.
V decodeOne(const QByteArray& encoded) {
    const V::Map map = MessagePack::decodeMap(bytes({0x81, 0xa1, 'v'}) + encoded);
    return map.value(QStringLiteral("v"));
}

MessagePackError decodeError(const QByteArray& input) {
    try {
        MessagePack::decodeMap(input);
    } catch (const MessagePackError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded without error: " << input.toHex(' ').toStdString();
    return MessagePackError::unexpectedEnd();
}

V str(const char* text) {
    return V::fromString(QString::fromUtf8(text));
}

} // namespace

TEST(MessagePack, EncodesEveryScalarInItsSmallestForm) {
    const struct {
        V value;
        QByteArray expected;
    } cases[] = {
        {V::fromBool(false), bytes({0xc2})},
        {V::fromBool(true), bytes({0xc3})},
        {V::null(), bytes({0xc0})},
        {V::fromUInt(0), bytes({0x00})},
        {V::fromUInt(127), bytes({0x7f})},
        {V::fromUInt(128), bytes({0xcc, 0x80})},
        {V::fromUInt(255), bytes({0xcc, 0xff})},
        {V::fromUInt(256), bytes({0xcd, 0x01, 0x00})},
        {V::fromUInt(65535), bytes({0xcd, 0xff, 0xff})},
        {V::fromUInt(65536), bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
        {V::fromUInt(4294967295u), bytes({0xce, 0xff, 0xff, 0xff, 0xff})},
        {V::fromUInt(4294967296u), bytes({0xcf, 0, 0, 0, 0x01, 0, 0, 0, 0})},
        {V::fromUInt(std::numeric_limits<quint64>::max()),
         bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {V::fromInt(5), bytes({0x05})},
        {V::fromInt(200), bytes({0xcc, 0xc8})},
        {V::fromInt(std::numeric_limits<qint64>::max()),
         bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {V::fromInt(-1), bytes({0xff})},
        {V::fromInt(-32), bytes({0xe0})},
        {V::fromInt(-33), bytes({0xd0, 0xdf})},
        {V::fromInt(-128), bytes({0xd0, 0x80})},
        {V::fromInt(-129), bytes({0xd1, 0xff, 0x7f})},
        {V::fromInt(-32768), bytes({0xd1, 0x80, 0x00})},
        {V::fromInt(-32769), bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
        {V::fromInt(-2147483648LL), bytes({0xd2, 0x80, 0x00, 0x00, 0x00})},
        {V::fromInt(-2147483649LL), bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
        {V::fromInt(std::numeric_limits<qint64>::min()), bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {V::fromDouble(1.5), bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
        {str(""), bytes({0xa0})},
        {str("t"), bytes({0xa1, 0x74})},
        {str("\u00e9"), bytes({0xa2, 0xc3, 0xa9})},
        {V::fromBinary({}), bytes({0xc4, 0x00})},
        {V::fromArray({}), bytes({0x90})},
        {V::fromMap({}), bytes({0x80})},
        {V::fromArray({V::fromUInt(1), V::null()}), bytes({0x92, 0x01, 0xc0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.value), c.expected) << testing::PrintToString(c.value);
    }
}

TEST(MessagePack, LengthHeadersSwitchAtTheirBoundaries) {
    const auto header = [](const V& value, int length) { return encode(value).left(length); };
    const auto text = [](qsizetype n) { return V::fromString(QString(n, u'x')); };
    const auto blob = [](qsizetype n) { return V::fromBinary(QByteArray(n, 'x')); };
    const auto array = [](qsizetype n) { return V::fromArray(V::Array(n, V::null())); };
    const auto map = [](int n) {
        V::Map entries;
        for (int i = 0; i < n; ++i) {
            entries.insert(QString::number(10000 + i), V::null());
        }
        return V::fromMap(entries);
    };

    EXPECT_EQ(header(text(31), 1), bytes({0xbf}));
    EXPECT_EQ(header(text(32), 2), bytes({0xd9, 0x20}));
    EXPECT_EQ(header(text(255), 2), bytes({0xd9, 0xff}));
    EXPECT_EQ(header(text(256), 3), bytes({0xda, 0x01, 0x00}));
    EXPECT_EQ(header(text(65535), 3), bytes({0xda, 0xff, 0xff}));
    EXPECT_EQ(header(text(65536), 5), bytes({0xdb, 0x00, 0x01, 0x00, 0x00}));
    // The length counts UTF-8 bytes, not characters: 16 two-byte characters are 32 bytes.
    EXPECT_EQ(header(V::fromString(QString(16, QChar(0xe9))), 2), bytes({0xd9, 0x20}));
    EXPECT_EQ(encode(text(32)).size(), 2 + 32);

    EXPECT_EQ(header(blob(255), 2), bytes({0xc4, 0xff}));
    EXPECT_EQ(header(blob(256), 3), bytes({0xc5, 0x01, 0x00}));
    EXPECT_EQ(header(blob(65535), 3), bytes({0xc5, 0xff, 0xff}));
    EXPECT_EQ(header(blob(65536), 5), bytes({0xc6, 0x00, 0x01, 0x00, 0x00}));

    EXPECT_EQ(header(array(15), 1), bytes({0x9f}));
    EXPECT_EQ(header(array(16), 3), bytes({0xdc, 0x00, 0x10}));
    EXPECT_EQ(header(array(65535), 3), bytes({0xdc, 0xff, 0xff}));
    EXPECT_EQ(header(array(65536), 5), bytes({0xdd, 0x00, 0x01, 0x00, 0x00}));

    EXPECT_EQ(header(map(15), 1), bytes({0x8f}));
    EXPECT_EQ(header(map(16), 3), bytes({0xde, 0x00, 0x10}));
    EXPECT_EQ(header(map(65536), 5), bytes({0xdf, 0x00, 0x01, 0x00, 0x00}));
}

TEST(MessagePack, TextIsWrittenAsQtWritesUtf8) {
    // Random texts of ASCII, two- and three-byte characters, surrogate pairs and lone surrogates
    // (which QString::toUtf8 writes as '?'), at lengths around the header boundaries, among them
    // ones whose UTF-8 needs a longer header than their length in units would.
    std::mt19937 random(11);
    const qsizetype lengths[] = {0,  1,  3,   4,   7,   15,  16,    31,    32,
                                 85, 86, 127, 128, 255, 256, 21845, 21846, 40000};
    for (int round = 0; round < 400; ++round) {
        const qsizetype length = lengths[random() % std::size(lengths)];
        const int mix = int(random() % 4);
        QString text;
        for (qsizetype i = 0; i < length; ++i) {
            const quint32 pick = random() % 100;
            if (mix == 0 || pick < 70) {
                text.append(QChar(char16_t(0x20 + random() % 0x5f)));
            } else if (pick < 80) {
                text.append(QChar(char16_t(0x80 + random() % 0x780)));
            } else if (pick < 90) {
                text.append(QChar(char16_t(0x800 + random() % 0xd000)));
            } else if (pick < 96) {
                text.append(QChar(char16_t(0xd800 + random() % 0x400)));
                text.append(QChar(char16_t(0xdc00 + random() % 0x400)));
            } else {
                text.append(QChar(char16_t(0xd800 + random() % 0x800)));
            }
        }
        const QByteArray utf8 = text.toUtf8();
        QByteArray header;
        if (utf8.size() <= 31) {
            header = bytes({0xa0 | int(utf8.size())});
        } else if (utf8.size() <= 255) {
            header = bytes({0xd9, int(utf8.size())});
        } else if (utf8.size() <= 65535) {
            header = bytes({0xda, int(utf8.size() >> 8), int(utf8.size() & 0xff)});
        } else {
            header = bytes(
                {0xdb, 0, int(utf8.size() >> 16), int(utf8.size() >> 8 & 0xff), int(utf8.size() & 0xff)});
        }
        ASSERT_EQ(encode(V::fromString(text)), header + utf8) << "round " << round;
    }
}

TEST(MessagePack, DecodesEveryAcceptedFormat) {
    const struct {
        QByteArray encoded;
        V expected;
    } cases[] = {
        {bytes({0x05}), V::fromUInt(5)},
        {bytes({0x7f}), V::fromUInt(127)},
        {bytes({0xe0}), V::fromInt(-32)},
        {bytes({0xff}), V::fromInt(-1)},
        {bytes({0xc0}), V::null()},
        {bytes({0xc2}), V::fromBool(false)},
        {bytes({0xc3}), V::fromBool(true)},
        {bytes({0xcc, 0xff}), V::fromUInt(255)},
        {bytes({0xcd, 0x01, 0x02}), V::fromUInt(258)},
        {bytes({0xce, 0x01, 0x02, 0x03, 0x04}), V::fromUInt(0x01020304)},
        {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), V::fromUInt(18446744073709551615u)},
        {bytes({0xd0, 0x80}), V::fromInt(-128)},
        {bytes({0xd0, 0x05}), V::fromInt(5)},
        {bytes({0xd1, 0xff, 0x7f}), V::fromInt(-129)},
        {bytes({0xd2, 0x80, 0, 0, 0}), V::fromInt(-2147483648LL)},
        {bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), V::fromInt(std::numeric_limits<qint64>::min())},
        {bytes({0xca, 0x3f, 0xc0, 0x00, 0x00}), V::fromDouble(1.5)},
        {bytes({0xcb, 0xc0, 0x04, 0, 0, 0, 0, 0, 0}), V::fromDouble(-2.5)},
        {bytes({0xa3, 'a', 'b', 'c'}), str("abc")},
        {bytes({0xd9, 0x02, 0xc3, 0xa9}), str("\u00e9")},
        {bytes({0xda, 0x00, 0x01, 'x'}), str("x")},
        {bytes({0xdb, 0x00, 0x00, 0x00, 0x01, 'x'}), str("x")},
        // A byte-order mark at the start is text like any other, not stripped.
        {bytes({0xa4, 0xef, 0xbb, 0xbf, 'a'}), V::fromString(QStringLiteral("\ufeffa"))},
        {bytes({0xa3, 'a', 0x00, 'b'}), V::fromString(QString::fromUtf8("a\0b", 3))},
        {bytes({0xa4, 0xf0, 0x9f, 0x98, 0x80}), str("\U0001F600")},
        {bytes({0xc4, 0x02, 0x00, 0xff}), V::fromBinary(bytes({0x00, 0xff}))},
        {bytes({0xc5, 0x00, 0x01, 0x07}), V::fromBinary(bytes({0x07}))},
        {bytes({0xc6, 0x00, 0x00, 0x00, 0x00}), V::fromBinary({})},
        {bytes({0x92, 0x01, 0xa1, 'x'}), V::fromArray({V::fromUInt(1), str("x")})},
        {bytes({0xdc, 0x00, 0x01, 0xc0}), V::fromArray({V::null()})},
        {bytes({0xdd, 0x00, 0x00, 0x00, 0x01, 0xc3}), V::fromArray({V::fromBool(true)})},
        {bytes({0xde, 0x00, 0x01, 0xa1, 'k', 0x01}), V::fromMap({{"k", V::fromUInt(1)}})},
        {bytes({0xdf, 0x00, 0x00, 0x00, 0x01, 0xa1, 'k', 0x02}), V::fromMap({{"k", V::fromUInt(2)}})},
        {bytes({0xd4, 0x00, 0x00}), V::null()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeOne(c.encoded), c.expected) << c.encoded.toHex(' ').toStdString();
    }
}

TEST(MessagePack, PositiveFixintIsUnsignedAndARepeatedKeyKeepsTheLaterValue) {
    const V::Map map = MessagePack::decodeMap(bytes({0x81, 0xa1, 0x74, 0x05}));
    EXPECT_EQ(map.value("t"), V::fromUInt(5));
    EXPECT_NE(map.value("t"), V::fromInt(5));
    EXPECT_EQ(map.value("t").intValue(), 5);

    const V::Map repeated = MessagePack::decodeMap(bytes({0x82, 0xa1, 'k', 0x01, 0xa1, 'k', 0x02}));
    EXPECT_EQ(repeated.size(), 1);
    EXPECT_EQ(repeated.value("k"), V::fromUInt(2));
}

TEST(MessagePack, KeysInAnyOrderComeOutSortedWithTheLastRepeatWinning) {
    // {"b": 1, "a": 2, "b": 3, "c": 4, "a": 5}
    const V::Map map = MessagePack::decodeMap(
        bytes({0x85, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02, 0xa1, 'b', 0x03, 0xa1, 'c', 0x04, 0xa1, 'a', 0x05}));
    EXPECT_EQ(map.keys(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(map, (V::Map{{"a", V::fromUInt(5)}, {"b", V::fromUInt(3)}, {"c", V::fromUInt(4)}}));
    // Written back in key order.
    MessagePack::Encoder encoder;
    encoder.writeMap(map);
    EXPECT_EQ(encoder.output(), bytes({0x83, 0xa1, 'a', 0x05, 0xa1, 'b', 0x03, 0xa1, 'c', 0x04}));
}

TEST(MessagePack, TextIsCheckedAsStrictlyAsQtChecksUtf8) {
    // Short runs of sequences built around the bytes where the rules of UTF-8 change, mostly with
    // the number of continuation bytes their lead asks for, against Qt's own strict decoder: the
    // same texts are accepted, with the same content.
    static const uchar leads[] = {0x00, 'a',  0x7f, 0x80, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                  0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    static const uchar continuations[] = {0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 'a'};
    std::mt19937 random(7);
    int accepted = 0;
    const int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        QByteArray text;
        for (int n = int(random() % 4); n > 0; --n) {
            const uchar lead = leads[random() % std::size(leads)];
            text.append(char(lead));
            int follow = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
            if (random() % 5 == 0) {
                follow = int(random() % 4);
            }
            for (; follow > 0; --follow) {
                text.append(
                    char(continuations[random() % (random() % 4 == 0 ? std::size(continuations) : 6)]));
            }
        }
        // Half the time after an ASCII run long enough for the word-at-a-time path.
        if (round % 2 == 0) {
            text.prepend(QByteArray(int(random() % 20), 'x'));
        }
        QStringDecoder reference(QStringDecoder::Utf8,
                                 QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        const QString expected = reference(text);
        // The text is followed by more of the message, {"w": 1}, whose first byte 0xa1 would pass
        // as a continuation byte if a sequence cut short at the end of the text were read on; the
        // message fills its buffer exactly, so reading on past it is caught by the address sanitizer.
        const QByteArray built =
            bytes({0x82, 0xa1, 'v', 0xd9, int(text.size())}) + text + bytes({0xa1, 'w', 0x01});
        const std::vector<char> exact(built.cbegin(), built.cend());
        std::optional<MessagePackError> error;
        V decoded;
        try {
            decoded =
                MessagePack::decodeMap(QByteArrayView(exact.data(), qsizetype(exact.size()))).value("v");
        } catch (const MessagePackError& thrown) {
            error = thrown;
        }
        if (reference.hasError()) {
            ASSERT_TRUE(error && error->kind() == MessagePackError::Kind::invalidUTF8)
                << text.toHex(' ').toStdString();
        } else {
            ASSERT_FALSE(error) << text.toHex(' ').toStdString();
            ASSERT_EQ(decoded, V::fromString(expected)) << text.toHex(' ').toStdString();
            ++accepted;
        }
    }
    // Both outcomes were well represented.
    EXPECT_GT(accepted, rounds / 10);
    EXPECT_LT(accepted, rounds - rounds / 10);
}

TEST(MessagePack, DecodedTextsOutliveTheirMessageAndChangeOnTheirOwn) {
    // Enough short texts to fill several shared blocks, some long ones, and keys of every sort.
    V::Map original;
    for (int i = 0; i < 600; ++i) {
        original.insert(QStringLiteral("key-%1").arg(i, 4, 10, QChar(u'0')),
                        V::fromString(QStringLiteral("text é number %1").arg(i)));
    }
    original.insert("long", V::fromString(QString(300, u'é')));
    MessagePack::Encoder encoder;
    encoder.writeMap(original);

    QList<QString> kept;
    {
        const V::Map decoded = MessagePack::decodeMap(encoder.output());
        ASSERT_EQ(decoded, original);
        for (const char* key : {"key-0000", "key-0001", "key-0299", "key-0599", "long"}) {
            kept.append(*decoded.value(key).asString());
        }
    }
    // The map is gone; each text is still whole, and changing one leaves the others alone, however
    // the buffers were shared.
    kept[0].append(QStringLiteral(" and more text than the block had after it"));
    kept[1][0] = u'T';
    kept[4].truncate(2);
    kept[3].prepend(u'>');
    EXPECT_EQ(kept[0], QStringLiteral("text é number 0 and more text than the block had after it"));
    EXPECT_EQ(kept[1], QStringLiteral("Text é number 1"));
    EXPECT_EQ(kept[2], QStringLiteral("text é number 299"));
    EXPECT_EQ(kept[3], QStringLiteral(">text é number 599"));
    EXPECT_EQ(kept[4], QStringLiteral("éé"));
    for (const QString& text : kept) {
        EXPECT_EQ(text.utf16()[text.size()], 0);
    }
}

TEST(MessagePack, AnyNumberOfDistinctKeysDecodesOnSeveralThreadsAtOnce) {
    // More distinct keys than any vocabulary, long and non-ASCII ones among them, decoded by several
    // threads at the same time.
    const auto message = [](int thread) {
        V::Map map;
        for (int i = 0; i < 1500; ++i) {
            map.insert(QStringLiteral("k%1-%2").arg(thread % 2).arg(i), V::fromUInt(quint64(i)));
        }
        map.insert(QString(33, u'k'), V::fromUInt(33));
        map.insert(QString(32, u'k'), V::fromUInt(32));
        map.insert(QStringLiteral("clé"), V::fromUInt(1));
        return map;
    };
    std::vector<std::thread> threads;
    std::atomic<int> mismatches = 0;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            const V::Map original = message(thread);
            MessagePack::Encoder encoder;
            encoder.writeMap(original);
            for (int round = 0; round < 20; ++round) {
                if (MessagePack::decodeMap(encoder.output()) != original) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(MessagePack, EveryTextOfAMessageIsConvertedOnItsOwn) {
    // The converter is reused within a message: a byte-order mark stays in each text, not only the
    // first, and a cut sequence at the end of one text does not join the next.
    const V::Map map =
        MessagePack::decodeMap(bytes({0x83, 0xa1, 'a',  0xa4, 0xef, 0xbb, 0xbf, 'x',  0xa1, 'b', 0xa5,
                                      0xef, 0xbb, 0xbf, 0xc3, 0xa9, 0xa1, 'c',  0xa2, 0xc3, 0xa9}));
    EXPECT_EQ(map.value("a"), V::fromString(QStringLiteral("\ufeffx")));
    EXPECT_EQ(map.value("b"), V::fromString(QStringLiteral("\ufeff\u00e9")));
    EXPECT_EQ(map.value("c"), V::fromString(QStringLiteral("\u00e9")));
    EXPECT_EQ(decodeError(bytes({0x82, 0xa1, 'a', 0xa1, 0xc3, 0xa1, 'b', 0xa1, 0xa9})).kind(),
              MessagePackError::Kind::invalidUTF8);
}

TEST(MessagePack, RejectsMalformedInputWithTheRightError) {
    using Kind = MessagePackError::Kind;
    const QString unexpectedEnd = "MessagePack ended unexpectedly";
    const QString notUtf8 = "MessagePack string is not UTF-8";
    const QString badKey = "MessagePack map key is not a string";
    const struct {
        QByteArray input;
        Kind kind;
        QString text;
    } cases[] = {
        {QByteArray(), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0xc1}), Kind::unsupportedType, "Unsupported MessagePack type 0xc1"},
        {bytes({0x81, 0xa1, 'v', 0xc7, 0x01, 0x01, 0x00}), Kind::unsupportedType,
         "Unsupported MessagePack type 0xc7"},
        {bytes({0x81, 0xa1, 'v', 0xc8}), Kind::unsupportedType, "Unsupported MessagePack type 0xc8"},
        {bytes({0x81, 0xa1, 'v', 0xc9}), Kind::unsupportedType, "Unsupported MessagePack type 0xc9"},
        {bytes({0x81, 0xa1, 'v', 0xd5, 0, 0, 0}), Kind::unsupportedType, "Unsupported MessagePack type 0xd5"},
        {bytes({0x81, 0xa1, 'v', 0xd8}), Kind::unsupportedType, "Unsupported MessagePack type 0xd8"},
        {bytes({0x81, 0xa1, 'v', 0xd4, 0x01, 0x00}), Kind::unsupportedType,
         "Unsupported MessagePack type 0xd4"},
        {bytes({0x81, 0xa1, 'v', 0xd4, 0x00, 0x01}), Kind::unsupportedType,
         "Unsupported MessagePack type 0xd4"},
        {bytes({0x81, 0xa1, 'v', 0xd4, 0x00}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v'}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0xcd, 0x01}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0xcb, 0, 0, 0}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa5, 'v'}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0xdb, 0xff, 0xff, 0xff, 0xff, 'x'}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0xc6, 0xff, 0xff, 0xff, 0xff}), Kind::unexpectedEnd, unexpectedEnd},
        // Counts the remaining bytes cannot hold fail before anything is reserved for them.
        {bytes({0xde, 0xff, 0xff, 0xa1, 'k', 0x01}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k', 0x01}), Kind::unexpectedEnd, unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0, 0xc0}), Kind::unexpectedEnd,
         unexpectedEnd},
        {bytes({0x81, 0xa1, 'v', 0x93, 0xc0, 0xc0}), Kind::unexpectedEnd, unexpectedEnd},
        // Not UTF-8: a stray byte, an overlong form, a surrogate, past U+10FFFF, a cut sequence.
        {bytes({0x81, 0xa1, 'v', 0xa1, 0xff}), Kind::invalidUTF8, notUtf8},
        {bytes({0x81, 0xa1, 'v', 0xa2, 0xc0, 0xaf}), Kind::invalidUTF8, notUtf8},
        {bytes({0x81, 0xa1, 'v', 0xa3, 0xe0, 0x80, 0xaf}), Kind::invalidUTF8, notUtf8},
        {bytes({0x81, 0xa1, 'v', 0xa3, 0xed, 0xa0, 0x80}), Kind::invalidUTF8, notUtf8},
        {bytes({0x81, 0xa1, 'v', 0xa4, 0xf4, 0x90, 0x80, 0x80}), Kind::invalidUTF8, notUtf8},
        {bytes({0x81, 0xa1, 'v', 0xa2, 0xe2, 0x82}), Kind::invalidUTF8, notUtf8},
        {bytes({0x81, 0xa1, 0x80, 0x01}), Kind::invalidUTF8, notUtf8},
        // Keys must be strings, and the top level must be a map.
        {bytes({0x81, 0x01, 0x01}), Kind::invalidMapKey, badKey},
        {bytes({0x81, 0xc0, 0x01}), Kind::invalidMapKey, badKey},
        {bytes({0x81, 0xa1, 'v', 0x81, 0x91, 0xa1, 'k', 0x01}), Kind::invalidMapKey, badKey},
        {bytes({0x91, 0x01}), Kind::invalidMapKey, badKey},
        {bytes({0xa1, 'x'}), Kind::invalidMapKey, badKey},
        // An error after texts were already read: a value, then a key that is not ASCII.
        {bytes({0x82, 0xa1, 'a', 0xa3, 'x', 'y', 'z', 0xa2, 0xc3, 0xa9, 0xc1}), Kind::unsupportedType,
         "Unsupported MessagePack type 0xc1"},
        // A key's own error comes before the key check.
        {bytes({0x81, 0xc1, 0x01}), Kind::unsupportedType, "Unsupported MessagePack type 0xc1"},
        {bytes({0x80, 0x80}), Kind::trailingBytes, "MessagePack contains trailing bytes"},
        {bytes({0x80, 0x00}), Kind::trailingBytes, "MessagePack contains trailing bytes"},
    };
    for (const auto& c : cases) {
        const MessagePackError error = decodeError(c.input);
        EXPECT_EQ(error.kind(), c.kind) << c.input.toHex(' ').toStdString();
        EXPECT_EQ(error.description(), c.text) << c.input.toHex(' ').toStdString();
    }
    EXPECT_EQ(decodeError(bytes({0x81, 0xa1, 'v', 0xc1})).formatByte(), 0xc1);
    EXPECT_STREQ(decodeError(bytes({0x81, 0xa1, 'v', 0xc1})).what(), "Unsupported MessagePack type 0xc1");
}

TEST(MessagePack, DeepNestingFailsCleanlyAtTheLimit) {
    const auto nestedArrays = [](int levels) {
        // {"v": [[[ … [null] … ]]]} with `levels` arrays inside the top-level map.
        return bytes({0x81, 0xa1, 'v'}) + QByteArray(levels, char(0x91)) + bytes({0xc0});
    };
    const int deepestAccepted = MessagePack::maximumDepth - 1;
    V value = decodeOne(QByteArray(deepestAccepted, char(0x91)) + bytes({0xc0}));
    for (int level = 0; level < deepestAccepted; ++level) {
        ASSERT_NE(value.asArray(), nullptr);
        value = value.asArray()->first();
    }
    EXPECT_TRUE(value.isNull());

    const MessagePackError tooDeep = decodeError(nestedArrays(deepestAccepted + 1));
    EXPECT_EQ(tooDeep.kind(), MessagePackError::Kind::nestingTooDeep);
    EXPECT_EQ(tooDeep.description(), "MessagePack nesting is too deep");

    // The worst a transport can deliver: a 2 MiB message of nested one-element arrays.
    EXPECT_EQ(decodeError(nestedArrays(2 * 1024 * 1024)).kind(), MessagePackError::Kind::nestingTooDeep);

    // Maps count too.
    QByteArray nestedMaps = bytes({0x81, 0xa1, 'v'});
    for (int level = 0; level < 100000; ++level) {
        nestedMaps += bytes({0x81, 0xa1, 'k'});
    }
    EXPECT_EQ(decodeError(nestedMaps + bytes({0xc0})).kind(), MessagePackError::Kind::nestingTooDeep);
}

TEST(MessagePack, IntValueAcceptsIntegralNumbersInTheSignedRange) {
    const struct {
        V value;
        std::optional<qint64> expected;
    } cases[] = {
        {V::fromInt(-7), -7},
        {V::fromUInt(5), 5},
        {V::fromUInt(9223372036854775807u), std::numeric_limits<qint64>::max()},
        {V::fromUInt(9223372036854775808u), std::nullopt},
        {V::fromUInt(18446744073709551615u), std::nullopt},
        {V::fromDouble(3.0), 3},
        {V::fromDouble(-0.0), 0},
        {V::fromDouble(3.5), std::nullopt},
        {V::fromDouble(-9223372036854775808.0), std::numeric_limits<qint64>::min()},
        {V::fromDouble(9223372036854775808.0), std::nullopt},
        {V::fromDouble(std::nan("")), std::nullopt},
        {V::fromDouble(std::numeric_limits<double>::infinity()), std::nullopt},
        {str("3"), std::nullopt},
        {V::fromBool(true), std::nullopt},
        {V::null(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.intValue(), c.expected) << testing::PrintToString(c.value);
    }
}

TEST(MessagePack, EqualityNeedsTheSameKind) {
    EXPECT_NE(V::fromInt(1), V::fromUInt(1));
    EXPECT_NE(V::fromInt(1), V::fromDouble(1.0));
    EXPECT_EQ(V::fromDouble(0.0), V::fromDouble(-0.0));
    EXPECT_NE(V::fromDouble(std::nan("")), V::fromDouble(std::nan("")));
    EXPECT_EQ(V::fromMap({{"a", V::fromUInt(1)}, {"b", str("x")}}),
              V::fromMap({{"b", str("x")}, {"a", V::fromUInt(1)}}));
    EXPECT_NE(V::fromArray({V::fromUInt(1), V::fromUInt(2)}), V::fromArray({V::fromUInt(2), V::fromUInt(1)}));
    EXPECT_NE(str(""), V::fromBinary({}));
    EXPECT_EQ(V(), V::null());
}

namespace {

// Random values covering every kind, sized so that every length form shows up. Non-negative
// signed integers are left out: they are written in the unsigned form and read back as uint.
class RandomValues {
public:
    explicit RandomValues(quint32 seed) : m_random(seed) {}

    V value(int depth) {
        switch (below(depth > 0 ? 9 : 7)) {
        case 0:
            return V::fromBool(below(2) == 1);
        case 1:
            return V::fromInt(-1 - qint64(integer() >> 1));
        case 2:
            return V::fromUInt(integer());
        case 3:
            return V::fromDouble(real());
        case 4:
            return V::fromString(below(2) == 0 ? text() : pooled());
        case 5: {
            QByteArray blob(qsizetype(length()), Qt::Uninitialized);
            for (char& byte : blob) {
                byte = char(below(256));
            }
            return V::fromBinary(blob);
        }
        case 6:
            return V::null();
        case 7: {
            V::Array elements;
            for (quint32 n = below(8); n > 0; --n) {
                elements.append(value(depth - 1));
            }
            return V::fromArray(elements);
        }
        default:
            return V::fromMap(map(depth - 1));
        }
    }

    V::Map map(int depth) {
        V::Map entries;
        for (quint32 n = below(10); n > 0; --n) {
            entries.insert(below(2) == 0 ? text() : pooled(), value(depth));
        }
        return entries;
    }

private:
    quint32 below(quint32 bound) { return std::uniform_int_distribution<quint32>(0, bound - 1)(m_random); }

    // Mostly near the boundaries of the integer forms.
    quint64 integer() {
        static const quint64 edges[] = {0,   31,    32,    127,         128,        255,
                                        256, 65535, 65536, 4294967295u, 4294967296u};
        if (below(3) == 0) {
            return std::uniform_int_distribution<quint64>()(m_random);
        }
        const quint64 edge = edges[below(std::size(edges))];
        return edge + below(3) - (edge > 0 ? 1 : 0);
    }

    double real() {
        switch (below(4)) {
        case 0:
            return std::uniform_real_distribution<double>(-1e300, 1e300)(m_random);
        case 1:
            return std::bit_cast<double>(std::uniform_int_distribution<quint64>()(m_random) &
                                         ~(0x7ffULL << 52));
        case 2:
            return double(qint64(integer()));
        default:
            return std::uniform_real_distribution<double>(-1, 1)(m_random);
        }
    }

    // Texts that repeat across a message, some differing only inside, as keys and short values do.
    QString pooled() {
        static const char* const pool[] = {
            "t", "sessionId", "sessionIdx", "sessionXId", "sessionIx",     "name",         "nbme",
            "",  "pty",       "herdr",      "working",    "\u00e9t\u00e9", "\u00e9t\u00e8"};
        return QString::fromUtf8(pool[below(std::size(pool))]);
    }

    quint32 length() {
        static const quint32 edges[] = {0, 15, 16, 31, 32, 255, 256, 65535, 65536};
        return below(32) == 0 ? edges[below(std::size(edges))] : below(40);
    }

    QString text() {
        QString out;
        for (quint32 n = length(); n > 0; --n) {
            char32_t code;
            switch (below(4)) {
            case 0:
                code = below(0x80);
                break;
            case 1:
                code = 0x80 + below(0x800 - 0x80);
                break;
            case 2:
                code = 0x800 + below(0xd800 - 0x800);
                break;
            default:
                code = 0x10000 + below(0x110000 - 0x10000);
                break;
            }
            out += QString::fromUcs4(&code, 1);
        }
        return out;
    }

    std::mt19937 m_random;
};

} // namespace

TEST(MessagePack, RandomValuesSurviveARoundTrip) {
    RandomValues random(20261212);
    for (int round = 0; round < 200; ++round) {
        const V::Map original = random.map(3);
        MessagePack::Encoder encoder;
        encoder.writeMap(original);
        const QByteArray encoded = std::move(encoder).output();
        ASSERT_EQ(MessagePack::decodeMap(encoded), original) << "round " << round;
        // The same value written twice gives the same bytes.
        MessagePack::Encoder again;
        again.write(V::fromMap(original));
        ASSERT_EQ(again.output(), encoded);
    }
}
