#include "Shared/codec/FrameCodec.h"
#include "Shared/codec/HMACHelper.h"
#include "Shared/codec/MessagePack.h"
#include "Support/Bytes.h"
#include "Support/Printers.h"

#include <gtest/gtest.h>

using vl::FrameCodec;
using vl::FrameCodecError;
using vl::IncomingFrame;
using vl::MessagePackError;
using V = vl::MessagePackValue;
using vltest::bytes;

namespace {

// The text and kind of whatever decode() throws.
struct Failure {
    QString text;
    std::optional<FrameCodecError::Kind> frameKind;
    std::optional<MessagePackError::Kind> messagePackKind;
};

Failure decodeFailure(const QByteArray& frame) {
    try {
        FrameCodec::decode(frame);
    } catch (const FrameCodecError& error) {
        return {error.description(), error.kind(), std::nullopt};
    } catch (const MessagePackError& error) {
        return {error.description(), std::nullopt, error.kind()};
    }
    ADD_FAILURE() << "decoded without error: " << frame.toHex(' ').toStdString();
    return {};
}

} // namespace

TEST(FrameCodec, BuildsEachOutgoingFrameByteForByte) {
    EXPECT_EQ(FrameCodec::control({}), bytes({0x00, 0x80}));
    EXPECT_EQ(FrameCodec::control({{"t", V::fromString("hello")}}),
              bytes({0x00, 0x81, 0xa1, 't', 0xa5, 'h', 'e', 'l', 'l', 'o'}));
    // The codec neither adds nor checks "t".
    EXPECT_EQ(FrameCodec::control({{"k", V::fromInt(-1)}}), bytes({0x00, 0x81, 0xa1, 'k', 0xff}));

    EXPECT_EQ(FrameCodec::ptyInput(5, "ab"), bytes({0x02, 0x00, 0x05, 'a', 'b'}));
    EXPECT_EQ(FrameCodec::ptyInput(70000, "x"), bytes({0x02, 0xff, 0xff, 'x'}));
    EXPECT_EQ(FrameCodec::resize(258, 80, 24), bytes({0x03, 0x01, 0x02, 0x00, 0x50, 0x00, 0x18}));
    EXPECT_EQ(FrameCodec::resize(-4, 1, 100000), bytes({0x03, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff}));
}

TEST(FrameCodec, AppendUInt16ClampsInsteadOfWrapping) {
    const struct {
        qint64 value;
        QByteArray expected;
    } cases[] = {
        {-1, bytes({0x00, 0x00})},    {std::numeric_limits<qint64>::min(), bytes({0x00, 0x00})},
        {0, bytes({0x00, 0x00})},     {258, bytes({0x01, 0x02})},
        {65535, bytes({0xff, 0xff})}, {65536, bytes({0xff, 0xff})},
        {70000, bytes({0xff, 0xff})},
    };
    for (const auto& c : cases) {
        QByteArray data("x");
        FrameCodec::appendUInt16(c.value, data);
        EXPECT_EQ(data, "x" + c.expected) << c.value;
    }
}

TEST(FrameCodec, ParsesEachFrameType) {
    const IncomingFrame control =
        FrameCodec::decode(bytes({0x00, 0x82, 0xa1, 't', 0xa2, 'o', 'k', 0xa3, 's', 'i', 'd', 0x07}));
    ASSERT_NE(control.control(), nullptr);
    EXPECT_EQ(control.control()->fields, (V::Map{{"t", V::fromString("ok")}, {"sid", V::fromUInt(7)}}));

    const IncomingFrame output = FrameCodec::decode(bytes({0x01, 0x00, 0x05}));
    ASSERT_NE(output.ptyOutput(), nullptr);
    EXPECT_EQ(output.ptyOutput()->sid, 5);
    EXPECT_TRUE(output.ptyOutput()->data.isEmpty());

    // The id is unsigned on the wire: 0xffff is 65535, not -1.
    const IncomingFrame highId = FrameCodec::decode(bytes({0x01, 0xff, 0xff, 'h', 'i'}));
    EXPECT_EQ(highId, IncomingFrame(IncomingFrame::PtyOutput{65535, "hi"}));

    EXPECT_EQ(FrameCodec::decode(bytes({0x02, 0x01, 0x00, 'q'})),
              IncomingFrame(IncomingFrame::PtyInput{256, "q"}));
    EXPECT_EQ(FrameCodec::decode(bytes({0x03, 0x00, 0x09, 0x00, 0x50, 0x00, 0x18})),
              IncomingFrame(IncomingFrame::Resize{9, 80, 24}));
    // Bytes after the seventh are ignored.
    EXPECT_EQ(FrameCodec::decode(bytes({0x03, 0x00, 0x09, 0x00, 0x50, 0x00, 0x18, 0xee})),
              IncomingFrame(IncomingFrame::Resize{9, 80, 24}));
}

TEST(FrameCodec, OutgoingFramesParseBack) {
    const V::Map fields{{"t", V::fromString("attach")},
                        {"sessionId", V::fromString("s1")},
                        {"cols", V::fromUInt(120)},
                        {"nativeTerminal", V::fromBool(false)}};
    EXPECT_EQ(FrameCodec::decode(FrameCodec::control(fields)), IncomingFrame(IncomingFrame::Control{fields}));
    const QByteArray keys(300, '\x1b');
    EXPECT_EQ(FrameCodec::decode(FrameCodec::ptyInput(42, keys)),
              IncomingFrame(IncomingFrame::PtyInput{42, keys}));
    EXPECT_EQ(FrameCodec::decode(FrameCodec::resize(1, 2, 3)), IncomingFrame(IncomingFrame::Resize{1, 2, 3}));
}

TEST(FrameCodec, PayloadIsItsOwnCopyAndPositionsCountFromTheSlice) {
    QByteArray buffer = bytes({0xaa, 0xbb, 0x01, 0x00, 0x05, 'o', 'u', 't', 0xcc});
    const IncomingFrame frame = FrameCodec::decode(QByteArrayView(buffer).sliced(2, 6));
    ASSERT_NE(frame.ptyOutput(), nullptr);
    EXPECT_EQ(frame.ptyOutput()->sid, 5);
    buffer.fill('z');
    EXPECT_EQ(frame.ptyOutput()->data, "out");
}

TEST(FrameCodec, RejectsBadFramesWithTheirTexts) {
    using FK = FrameCodecError::Kind;
    using MK = MessagePackError::Kind;
    const struct {
        QByteArray frame;
        QString text;
        std::optional<FK> frameKind;
        std::optional<MK> messagePackKind;
    } cases[] = {
        {QByteArray(), "Empty Vantraloom frame", FK::emptyFrame, std::nullopt},
        {bytes({0x01}), "Short Vantraloom frame", FK::shortFrame, std::nullopt},
        {bytes({0x02, 0x00}), "Short Vantraloom frame", FK::shortFrame, std::nullopt},
        {bytes({0x03, 0, 1, 0, 80, 0}), "Short Vantraloom frame", FK::shortFrame, std::nullopt},
        {bytes({0x04}), "Unknown Vantraloom frame type 4", FK::unknownType, std::nullopt},
        {bytes({0x09, 0x00}), "Unknown Vantraloom frame type 9", FK::unknownType, std::nullopt},
        {bytes({0xff}), "Unknown Vantraloom frame type 255", FK::unknownType, std::nullopt},
        {bytes({0x00, 0x80}), "Control frame has no type", FK::missingControlType, std::nullopt},
        {bytes({0x00, 0x81, 0xa1, 't', 0x05}), "Control frame has no type", FK::missingControlType,
         std::nullopt},
        {bytes({0x00, 0x81, 0xa1, 't', 0xa0}), "Control frame has no type", FK::missingControlType,
         std::nullopt},
        {bytes({0x00, 0x81, 0xa1, 't', 0xc4, 0x01, 'x'}), "Control frame has no type", FK::missingControlType,
         std::nullopt},
        {bytes({0x00}), "MessagePack ended unexpectedly", std::nullopt, MK::unexpectedEnd},
        {bytes({0x00, 0x81, 0xa1, 't', 0xa1, 'x', 0x00}), "MessagePack contains trailing bytes", std::nullopt,
         MK::trailingBytes},
        {bytes({0x00, 0x91, 0xa1, 't'}), "MessagePack map key is not a string", std::nullopt,
         MK::invalidMapKey},
    };
    for (const auto& c : cases) {
        const Failure failure = decodeFailure(c.frame);
        EXPECT_EQ(failure.text, c.text) << c.frame.toHex(' ').toStdString();
        EXPECT_EQ(failure.frameKind, c.frameKind) << c.frame.toHex(' ').toStdString();
        EXPECT_EQ(failure.messagePackKind, c.messagePackKind) << c.frame.toHex(' ').toStdString();
    }
    try {
        FrameCodec::decode(bytes({0xff}));
    } catch (const FrameCodecError& error) {
        EXPECT_EQ(error.type(), 0xff);
    }
}

TEST(HMACHelper, AnswersWithLowercaseHexHmacSha256) {
    // RFC 4231 test cases 1, 2 and 5 (the ones whose key and data are text).
    EXPECT_EQ(vl::HMACHelper::sha256Hex(QString(20, QChar(0x0b)), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(vl::HMACHelper::sha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const QString truncated = vl::HMACHelper::sha256Hex(QString(20, QChar(0x0c)), "Test With Truncation");
    EXPECT_EQ(truncated.size(), 64);
    EXPECT_TRUE(truncated.startsWith("a3b6167473100ee06e0c796c2955552b"));

    // A key longer than the block size is hashed first; keys and nonces are their UTF-8 bytes, the
    // secret untrimmed (checked against openssl dgst -hmac).
    EXPECT_EQ(vl::HMACHelper::sha256Hex(QString(200, u'k'), "Test Using Larger Than Block-Size Key"),
              "c2ec2a542d66ce3b20f5c7208b27433fef666c1ae4bef9ac888152d65f717265");
    EXPECT_EQ(vl::HMACHelper::sha256Hex(QString::fromUtf8("s\u00e9cret \U0001F511"),
                                        QString::fromUtf8("nonce-\u00fc")),
              "9ffc8618375f6199bc9ca47952edff2ace570dead2f9df13e08c70c54b5e326a");
    EXPECT_EQ(vl::HMACHelper::sha256Hex(" padded ", ""),
              "7e086c6057ef6c4e21e736b2ae4f3dd9778cf0ef15317ec491f23496893403a6");

    EXPECT_EQ(vl::HMACHelper::sha256Hex("", "any nonce"), "");
    EXPECT_EQ(vl::HMACHelper::sha256Hex("", ""), "");
}
