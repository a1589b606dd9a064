#include "Shared/transport/DirectTCPStream.h"
#include "Support/ClosedPort.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

using vl::DirectTCPStream;
using vl::PlatformError;
using vltest::closedPort;

namespace {

struct OpenResult {
    bool called = false;
    std::optional<DirectTCPStream::OpenFailure> failure;
};

// Opens `stream` and waits for its completion.
OpenResult openAndWait(DirectTCPStream& stream, const QString& host, quint16 port) {
    auto result = std::make_shared<OpenResult>();
    stream.open(host, port, [result](std::optional<DirectTCPStream::OpenFailure> failure) {
        result->called = true;
        result->failure = failure;
    });
    (void)QTest::qWaitFor([&] { return result->called; }, 20000);
    return *result;
}

QTcpSocket* acceptOne(QTcpServer& server) {
    if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 10000)) {
        return nullptr;
    }
    return server.nextPendingConnection();
}

} // namespace

TEST(DirectTCPStream, OpenFailuresNameResolverOrConnectCause) {
    DirectTCPStream refused;
    const OpenResult r1 = openAndWait(refused, QStringLiteral("127.0.0.1"), closedPort());
    ASSERT_TRUE(r1.called);
    EXPECT_EQ(r1.failure, DirectTCPStream::OpenFailure::connect(ECONNREFUSED));
    EXPECT_EQ(refused.phase(), DirectTCPStream::Phase::closed);

    DirectTCPStream unknown;
    const OpenResult r2 = openAndWait(unknown, QStringLiteral("no-such-host.invalid"), 80);
    ASSERT_TRUE(r2.called);
    ASSERT_TRUE(r2.failure);
    EXPECT_EQ(r2.failure->kind, DirectTCPStream::OpenFailure::Kind::resolve);
    EXPECT_NE(r2.failure->code, 0);
}

TEST(DirectTCPStream, CloseWhileResolvingDropsTheResultAndWritesOutsideOpenFail) {
    auto called = std::make_shared<bool>(false);
    {
        DirectTCPStream stream;
        std::optional<PlatformError> early;
        stream.write("x", [&](std::optional<PlatformError> e) { early = e; });
        EXPECT_EQ(early, PlatformError::posix(ENOTCONN));

        stream.open(QStringLiteral("localhost"), closedPort(), [called](auto) { *called = true; });
        EXPECT_EQ(stream.phase(), DirectTCPStream::Phase::resolving);
        stream.close();
        EXPECT_EQ(stream.phase(), DirectTCPStream::Phase::closed);
        // A second open on a used stream does nothing either.
        stream.open(QStringLiteral("127.0.0.1"), 1, [called](auto) { *called = true; });
        QTest::qWait(0);
        EXPECT_FALSE(QTest::qWaitFor([&] { return *called; }, 500));
    }
    // Destroying the stream while its resolver may still run must not reach it either.
    DirectTCPStream* transient = new DirectTCPStream;
    transient->open(QStringLiteral("localhost"), 9, [called](auto) { *called = true; });
    delete transient;
    EXPECT_FALSE(QTest::qWaitFor([&] { return *called; }, 500));
}

TEST(DirectTCPStream, DataBeforeAnOrderlyEndAndPausedReading) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    DirectTCPStream stream;
    QByteArray received;
    std::vector<std::optional<PlatformError>> ends;
    stream.onReceive = [&](const QByteArray& bytes) {
        EXPECT_TRUE(ends.empty()) << "data after the end";
        received += bytes;
    };
    stream.onEnd = [&](std::optional<PlatformError> e) { ends.push_back(e); };
    ASSERT_FALSE(openAndWait(stream, QStringLiteral("127.0.0.1"), server.serverPort()).failure);
    QTcpSocket* peer = acceptOne(server);
    ASSERT_NE(peer, nullptr);

    // Reading is off until the owner asks: the bytes wait in the socket.
    peer->write("hello");
    peer->flush();
    EXPECT_FALSE(QTest::qWaitFor([&] { return !received.isEmpty(); }, 300));
    stream.setReading(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received == "hello"; }, 10000));

    peer->write(" world");
    peer->flush();
    peer->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.empty(); }, 10000));
    EXPECT_EQ(received, "hello world");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], std::nullopt);
    EXPECT_EQ(stream.phase(), DirectTCPStream::Phase::closed);
}

// A peer that does not read: writes are accepted only partly, their completions come in order and
// each only when all its bytes are sent; when the peer then resets, every remaining write gets the
// same error and onEnd reports it.
TEST(DirectTCPStream, PartialWritesCompleteInOrderAndAStreamErrorFailsTheRest) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    DirectTCPStream stream;
    std::optional<std::optional<PlatformError>> ended;
    stream.onEnd = [&](std::optional<PlatformError> e) { ended = e; };
    ASSERT_FALSE(openAndWait(stream, QStringLiteral("127.0.0.1"), server.serverPort()).failure);
    QTcpSocket* peer = acceptOne(server);
    ASSERT_NE(peer, nullptr);
    peer->setReadBufferSize(1); // Qt stops draining the kernel buffer for us
    stream.setReading(true);

    constexpr int writes = 12;
    const qsizetype chunk = 4 * 1024 * 1024;
    std::vector<std::pair<int, std::optional<PlatformError>>> done;
    for (int i = 0; i < writes; ++i) {
        stream.write(QByteArray(chunk, static_cast<char>('a' + i)), [&done, &stream, i, chunk](auto e) {
            if (!e) {
                EXPECT_GE(stream.sentBytes(), (i + 1) * chunk);
            }
            done.emplace_back(i, e);
        });
    }
    EXPECT_EQ(stream.queuedBytes(), writes * chunk);
    // 48 MiB cannot fit in loopback buffers that nobody drains.
    EXPECT_FALSE(QTest::qWaitFor([&] { return done.size() == writes; }, 500));
    ASSERT_LT(done.size(), static_cast<size_t>(writes));
    const size_t completedEarly = done.size();

    peer->setReadBufferSize(0);
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            got += peer->readAll();
            return done.size() >= completedEarly + 2;
        },
        20000));
    // Reset the connection while writes are still queued.
    peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    peer->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == writes; }, 20000));

    for (int i = 0; i < writes; ++i) {
        EXPECT_EQ(done[i].first, i);
    }
    std::optional<PlatformError> firstError;
    for (const auto& [index, error] : done) {
        if (firstError) {
            EXPECT_EQ(error, firstError) << index;
        } else if (error) {
            firstError = error;
        }
    }
    ASSERT_TRUE(firstError.has_value());
    EXPECT_EQ(firstError->domain(), PlatformError::posixDomain);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, firstError);
    // Everything the peer read arrived in the order written.
    for (qsizetype i = 0; i + 1 < got.size(); ++i) {
        ASSERT_LE(got[i], got[i + 1]);
    }
}

TEST(DirectTCPStream, CloseFailsPendingWritesWithCancelledAndCallsNothingElse) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    DirectTCPStream stream;
    bool endCalled = false;
    stream.onEnd = [&](auto) { endCalled = true; };
    ASSERT_FALSE(openAndWait(stream, QStringLiteral("127.0.0.1"), server.serverPort()).failure);
    QTcpSocket* peer = acceptOne(server);
    ASSERT_NE(peer, nullptr);
    peer->setReadBufferSize(1);

    std::vector<std::optional<PlatformError>> results;
    for (int i = 0; i < 8; ++i) {
        stream.write(QByteArray(8 * 1024 * 1024, 'x'), [&](auto e) { results.push_back(e); });
    }
    const size_t before = results.size();
    ASSERT_LT(before, 8u);
    stream.close();
    ASSERT_EQ(results.size(), 8u);
    for (size_t i = before; i < results.size(); ++i) {
        EXPECT_EQ(results[i], PlatformError::posix(ECANCELED));
    }
    stream.close();
    QTest::qWait(0);
    EXPECT_FALSE(endCalled);
}
