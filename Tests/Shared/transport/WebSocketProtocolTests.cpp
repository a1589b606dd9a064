#include "Shared/transport/WebSocketFrameParser.h"
#include "Shared/transport/WebSocketProtocol.h"

#include <gtest/gtest.h>

#include <random>

using vl::DirectHTTPHead;
using vl::WebSocketFrameParser;
using vl::WebSocketProtocol;
using Item = WebSocketFrameParser::Item;

namespace {

QByteArray serverFrame(quint8 first, QByteArray payload) {
    QByteArray out(1, static_cast<char>(first));
    const auto n = static_cast<quint64>(payload.size());
    if (n < 126) {
        out.append(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.append(static_cast<char>(126)).append(static_cast<char>(n >> 8)).append(static_cast<char>(n));
    } else {
        out.append(static_cast<char>(127));
        for (int s = 56; s >= 0; s -= 8) {
            out.append(static_cast<char>(n >> s));
        }
    }
    return out + payload;
}

// Unmasks one client frame; the parser refuses masked frames, so the test reads them itself.
QByteArray unmaskedPayload(const QByteArray& frame, qsizetype header) {
    const QByteArray mask = frame.mid(header, 4);
    QByteArray payload = frame.mid(header + 4);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return payload;
}

} // namespace

TEST(WebSocketProtocol, HandshakeValues) {
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(WebSocketProtocol::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const QByteArray key = WebSocketProtocol::makeKey();
    EXPECT_EQ(key.size(), 24);
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    EXPECT_NE(key, WebSocketProtocol::makeKey());

    EXPECT_EQ(
        WebSocketProtocol::upgradeRequest("ws://10.0.0.5:8001/a%20b?x=1&y#frag", 80, "KEY"),
        "GET /a%20b?x=1&y HTTP/1.1\r\nHost: 10.0.0.5:8001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(WebSocketProtocol::requestTarget("ws://h"), "/");
    EXPECT_EQ(WebSocketProtocol::requestTarget("ws://h/?"), "/?");
    EXPECT_EQ(WebSocketProtocol::hostValue("ws://[fd00::5]:8001/", 80), "[fd00::5]:8001");
    EXPECT_EQ(WebSocketProtocol::hostValue("ws://host:80/", 80), "host");
    EXPECT_EQ(WebSocketProtocol::hostValue("wss://host:443/", 443), "host");
    EXPECT_EQ(WebSocketProtocol::hostValue("wss://host:80/", 443), "host:80");
    // Escapes and letter case stay as written: a server may route on them.
    EXPECT_EQ(WebSocketProtocol::requestTarget("wss://Relay.EXAMPLE/%7euser/a%2Fb%2f?q=%7e"),
              "/%7euser/a%2Fb%2f?q=%7e");
    EXPECT_EQ(WebSocketProtocol::hostValue("wss://Relay.EXAMPLE:8443/", 443), "Relay.EXAMPLE:8443");
}

TEST(WebSocketProtocol, CloseCodesAndReasonsOnTheWire) {
    // RFC 6455 section 7.4: what a close frame may carry.
    for (const int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
        EXPECT_TRUE(WebSocketProtocol::isValidCloseCode(code)) << code;
        EXPECT_EQ(WebSocketProtocol::sendableCloseCode(code), code);
    }
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535}) {
        EXPECT_FALSE(WebSocketProtocol::isValidCloseCode(code)) << code;
        EXPECT_EQ(WebSocketProtocol::sendableCloseCode(code), 1000) << code;
    }
    EXPECT_TRUE(WebSocketProtocol::isValidClosePayload(""));
    EXPECT_TRUE(WebSocketProtocol::isValidClosePayload("\x03\xE8"
                                                       "caf\xC3\xA9"));
    EXPECT_FALSE(WebSocketProtocol::isValidClosePayload("\x03"));
    EXPECT_FALSE(WebSocketProtocol::isValidClosePayload("\x03\xE8\xC3"));
    EXPECT_FALSE(WebSocketProtocol::isValidClosePayload("\x03\xED"));

    // 70 times "é" is 140 bytes: the cut falls between two characters, never inside one.
    const QByteArray accents = QString(70, QChar(0xE9)).toUtf8();
    EXPECT_EQ(WebSocketProtocol::closeReason(accents, 123), accents.first(122));
    EXPECT_EQ(WebSocketProtocol::closeReason(accents, 100), accents.first(100));
    EXPECT_EQ(WebSocketProtocol::closeReason("\xF0\x9F\x98\x80", 3), "");
    EXPECT_EQ(WebSocketProtocol::closeReason("short", 123), "short");
    EXPECT_EQ(WebSocketProtocol::closeReason("\xFF\xFE", 123), "");
}

TEST(WebSocketProtocol, UpgradeAnswerChecks) {
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    const QByteArray good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    ASSERT_TRUE(WebSocketProtocol::acceptsUpgrade(*DirectHTTPHead::fromBytes(good), key));
    for (const QByteArray& bad : {
             QByteArray(good).replace("101", "200"),
             QByteArray(good).replace("Upgrade: WebSocket", "Upgrade: h2c"),
             QByteArray(good).replace("keep-alive, Upgrade", "keep-alive"),
             QByteArray(good).replace("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "S3PPLMBITXAQ9KYGZZHZRBK+XOO="),
             good + "\r\nSec-WebSocket-Extensions: permessage-deflate",
             good + "\r\nSec-WebSocket-Protocol: chat",
         }) {
        EXPECT_FALSE(WebSocketProtocol::acceptsUpgrade(*DirectHTTPHead::fromBytes(bad), key))
            << bad.constData();
    }
}

TEST(WebSocketProtocol, ClientFramesAreMaskedWithTheShortestLength) {
    const struct {
        qsizetype length;
        qsizetype header;
        quint8 lengthByte;
    } cases[] = {{0, 2, 0x80}, {125, 2, 0x80 | 125}, {126, 4, 0xFE}, {65535, 4, 0xFE}, {65536, 10, 0xFF}};
    for (const auto& c : cases) {
        QByteArray payload(c.length, '\0');
        for (qsizetype i = 0; i < c.length; ++i) {
            payload[i] = static_cast<char>(i * 7);
        }
        const QByteArray frame = WebSocketProtocol::encodeFrame(WebSocketProtocol::binary, payload);
        ASSERT_EQ(frame.size(), c.header + 4 + c.length);
        EXPECT_EQ(static_cast<quint8>(frame[0]), 0x82);
        EXPECT_EQ(static_cast<quint8>(frame[1]), c.lengthByte);
        EXPECT_EQ(unmaskedPayload(frame, c.header), payload) << c.length;
    }
    EXPECT_EQ(WebSocketProtocol::closeCode(""), 1005);
    EXPECT_EQ(WebSocketProtocol::closeCode("\x03"), std::nullopt);
    EXPECT_EQ(WebSocketProtocol::closeCode("\x03\xE8reason"), 1000);
}

TEST(WebSocketFrameParser, LengthsNearTheirMaximaAreRefusedFromTheHeader) {
    WebSocketFrameParser parser;
    // A 64-bit length of 2^64-1 must neither wrap nor wait for its payload.
    parser.append(QByteArray::fromHex("827fffffffffffffffff"));
    auto item = parser.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, Item::Kind::failure);
    EXPECT_EQ(item->failure, WebSocketFrameParser::Failure::messageTooLarge);
    // Failed for good: later bytes change nothing.
    parser.append(serverFrame(0x82, "ok"));
    EXPECT_EQ(parser.next()->kind, Item::Kind::failure);

    WebSocketFrameParser fragments(10);
    fragments.append(serverFrame(0x01, "12345") + serverFrame(0x89, "p") + serverFrame(0x00, "6789"));
    EXPECT_EQ(fragments.next()->kind, Item::Kind::ping);
    EXPECT_EQ(fragments.next(), std::nullopt);
    fragments.append(QByteArray::fromHex("8002")); // two more bytes would make 11
    EXPECT_EQ(fragments.next()->failure, WebSocketFrameParser::Failure::messageTooLarge);
}

// The same stream of frames cut at arbitrary points gives the same items.
TEST(WebSocketFrameParser, ChunkBoundariesDoNotMatter) {
    const QByteArray stream = serverFrame(0x01, "h\xC3") + serverFrame(0x89, "ping") +
                              serverFrame(0x80, "\xA9llo") + serverFrame(0x82, QByteArray(70000, 'b')) +
                              serverFrame(0x8A, "") + serverFrame(0x81, QByteArray("\xEF\xBB\xBFtext")) +
                              serverFrame(0x88, "\x03\xE8");
    std::mt19937 random(20240611);
    for (int round = 0; round < 50; ++round) {
        WebSocketFrameParser parser;
        std::vector<Item> items;
        qsizetype at = 0;
        while (at < stream.size()) {
            const qsizetype n = std::min<qsizetype>(stream.size() - at, 1 + random() % 9000);
            parser.append(QByteArrayView(stream).sliced(at, n));
            at += n;
            while (auto item = parser.next()) {
                items.push_back(*item);
            }
        }
        ASSERT_EQ(items.size(), 6u);
        EXPECT_EQ(items[0].kind, Item::Kind::ping);
        EXPECT_EQ(items[0].data, "ping");
        EXPECT_EQ(items[1].text, QStringLiteral("h\u00E9llo"));
        EXPECT_EQ(items[2].data, QByteArray(70000, 'b'));
        EXPECT_EQ(items[3].kind, Item::Kind::pong);
        EXPECT_EQ(items[4].text, QStringLiteral("\uFEFFtext"));
        EXPECT_EQ(items[5].kind, Item::Kind::close);
        EXPECT_EQ(parser.bufferedBytes(), 0);
    }
}

// Arbitrary bytes, in arbitrary chunks: the parser only ever yields items or one lasting failure,
// never reads outside its buffer (ASan watches), and never holds more than it was given.
TEST(WebSocketFrameParser, ArbitraryBytesGiveOnlyItemsOrFailures) {
    std::mt19937_64 random(0x5eed);
    const quint8 interesting[] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x80, 0x81, 0x82, 0x88,
                                  0x89, 0x8A, 0x7E, 0x7F, 0xFE, 0xFF, 0x70, 0x03, 0x0B, 0xC1};
    int failures = 0;
    int items = 0;
    for (int round = 0; round < 3000; ++round) {
        WebSocketFrameParser parser(4096);
        bool failed = false;
        qsizetype given = 0;
        const int chunks = 1 + static_cast<int>(random() % 12);
        for (int c = 0; c < chunks; ++c) {
            QByteArray bytes(static_cast<qsizetype>(random() % 300), '\0');
            for (auto& b : bytes) {
                b = static_cast<char>(random() % 3 == 0 ? interesting[random() % std::size(interesting)]
                                                        : random());
            }
            given += bytes.size();
            parser.append(bytes);
            while (auto item = parser.next()) {
                if (item->kind == Item::Kind::failure) {
                    failed = true;
                    break;
                }
                ASSERT_FALSE(failed) << "an item after a failure";
                ++items;
                if (item->kind == Item::Kind::message) {
                    EXPECT_LE(item->data.size(), 4096);
                } else {
                    EXPECT_LE(item->data.size(), 125);
                }
            }
            ASSERT_LE(parser.bufferedBytes(), given);
            if (failed) {
                ASSERT_TRUE(parser.failed());
                ++failures;
                break;
            }
        }
    }
    // The generator reaches both outcomes.
    EXPECT_GT(failures, 0);
    EXPECT_GT(items, 0);
}
