#include "Shared/transport/DirectHTTPHead.h"

#include <gtest/gtest.h>

using vl::DirectHTTPHead;

TEST(DirectHTTPHead, ParsesStatusAndJoinsRepeatedHeaders) {
    const auto head = DirectHTTPHead::fromBytes(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n upgrade :\tx \r\nX-Colon: a:b:c");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 101);
    EXPECT_EQ(head->headers.value("upgrade"), "websocket, x");
    EXPECT_EQ(head->headers.value("x-colon"), "a:b:c");

    // Runs of spaces, any minor version, an explicit sign, no reason phrase, a no-break space.
    const auto loose = DirectHTTPHead::fromBytes("HTTP/1.0   +200\r\nServer:\xA0Ok\xA0");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->status, 200);
    EXPECT_EQ(loose->headers.value("server"), "Ok");
}

TEST(DirectHTTPHead, RefusesWhatIsNoHTTP1ResponseHead) {
    for (const char* bytes :
         {"HTTP/2 101 Switching", "HTTP/1.1", "HTTP/1.1 abc", "HTTP/1.1 99 Low", "HTTP/1.1 600 High",
          "HTTP/1.1 -", "HTTP/1.1 101 OK\r\nNoColonHere", "http/1.1 101 OK", "", "ICY 200 OK"}) {
        EXPECT_EQ(DirectHTTPHead::fromBytes(bytes), std::nullopt) << bytes;
    }
    EXPECT_TRUE(DirectHTTPHead::fromBytes("HTTP/1.1 599"));
    EXPECT_TRUE(DirectHTTPHead::fromBytes("HTTP/1.9 100"));
}
