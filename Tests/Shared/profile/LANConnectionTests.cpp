#include "Shared/profile/LANConnection.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

using vl::LANConnection;
using vl::PlatformError;

TEST(LANConnection, UnicastIPv4Literals) {
    for (const char* valid : {"192.168.1.1", "223.255.255.255", "10.0.0.1", "1.0.0.0", "8.8.8.8"}) {
        EXPECT_TRUE(LANConnection::isUnicastIPv4(valid)) << valid;
    }
    for (const char* invalid : {"0.1.2.3",
                                "224.0.0.1",
                                "255.255.255.255",
                                "256.1.1.1",
                                "1.2.3",
                                "1.2.3.4.5",
                                "1..3.4",
                                "01.2.3.4",
                                "1.2.3.04",
                                " 1.2.3.4",
                                "1.2.3.4 ",
                                "1.2.3.4\n",
                                "1.2.3.+4",
                                "1.2.3.-4",
                                "1.2.3.a",
                                "1.2.3.0004",
                                "1.2.3.99999999999999999999",
                                "",
                                "...",
                                "\u0661.2.3.4"}) {
        EXPECT_FALSE(LANConnection::isUnicastIPv4(QString::fromUtf8(invalid))) << invalid;
    }
}

TEST(LANConnection, PrivateRanges) {
    for (const char* address :
         {"10.0.0.1", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.168.0.1"}) {
        EXPECT_TRUE(LANConnection::isPrivate(address)) << address;
    }
    for (const char* address : {"172.15.0.1", "172.32.0.1", "169.253.1.1", "100.64.0.1", "192.169.0.1",
                                "11.0.0.1", "010.0.0.1", "10.0.0", " 10.0.0.1", "0.0.0.0"}) {
        EXPECT_FALSE(LANConnection::isPrivate(address)) << address;
    }
}

TEST(LANConnection, DirectEndpoints) {
    for (const char* url : {"ws://192.168.1.20:7400", "ws://8.8.8.8:7400/", "WSS://10.0.0.2:65535",
                            "wS://10.0.0.2:1024", "ws://10.0.0.2:07400"}) {
        EXPECT_TRUE(LANConnection::isDirectEndpoint(url)) << url;
    }
    for (const char* url :
         {"ws://192.168.1.20:1023", "ws://192.168.1.20:65536", "ws://192.168.1.20",
          "ws://192.168.1.20:", "ws://192.168.1.20:7400/x", "ws://192.168.1.20:7400//", "ws://mac.local:7400",
          "ws://u@192.168.1.20:7400", "ws://u:p@192.168.1.20:7400", "ws://192.168.1.20:7400?",
          "ws://192.168.1.20:7400/?a=1", "ws://192.168.1.20:7400#", "ws://[::1]:7400",
          "http://192.168.1.20:7400", " ws://192.168.1.20:7400", "ws://192.168.1.20:7400 ",
          "ws://224.0.0.1:7400", "192.168.1.20:7400"}) {
        EXPECT_FALSE(LANConnection::isDirectEndpoint(url)) << url;
    }
}

TEST(LANConnection, EndpointBuilder) {
    EXPECT_EQ(LANConnection::endpoint("  10.0.0.2\n", "7400", true), "wss://10.0.0.2:7400");
    EXPECT_EQ(LANConnection::endpoint("10.0.0.2", "7400", false), "ws://10.0.0.2:7400");
    EXPECT_EQ(LANConnection::endpoint("8.8.8.8", "+7400", false), "ws://8.8.8.8:7400");
    EXPECT_EQ(LANConnection::endpoint("10.0.0.2", "07400", false), "ws://10.0.0.2:7400");
    EXPECT_EQ(LANConnection::endpoint("10.0.0.2", "0000000000000000000065535", false), "ws://10.0.0.2:65535");
    EXPECT_EQ(LANConnection::endpoint("10.0.0.2", "1024", false), "ws://10.0.0.2:1024");

    const QString inputText = QString::fromUtf8("请输入内网 IPv4 地址和 1024–65535 范围内的端口。");
    const struct {
        const char* address;
        const char* port;
    } refused[] = {{"10.0.0.2", " 7400"},
                   {"10.0.0.2", "7400 "},
                   {"10.0.0.2", "80"},
                   {"10.0.0.2", "65536"},
                   {"10.0.0.2", "-7400"},
                   {"10.0.0.2", ""},
                   {"10.0.0.2", "+"},
                   {"10.0.0.2", "74a0"},
                   {"10.0.0.2", "1e4"},
                   {"mac.local", "7400"},
                   {"10.0.0", "7400"},
                   {"0.0.0.0", "7400"},
                   {"10.0.0.2", "99999999999999999999999"}};
    for (const auto& c : refused) {
        try {
            LANConnection::endpoint(c.address, c.port, false);
            ADD_FAILURE() << c.address << " " << c.port << " was accepted";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), "LANConnection");
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.description(), inputText);
        }
    }
}
