#include "Shared/profile/LANConnection.h"
#include "Support/QtPrinters.h"
#include "Support/TlsTestServer.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using vl::LANConnection;
using vl::LANProbeLimits;
using vl::PlatformError;
using URLErrorCode = vl::PlatformError::URLErrorCode;
using vltest::TestCertificate;
using vltest::TlsTestServer;

namespace {

constexpr int deadline = 60000;

// What one probe delivered, and how often.
struct ProbeRun {
    std::atomic<int> calls = 0;
    std::optional<LANConnection::ProbeResult> result;
    QThread* thread = nullptr;

    bool finished() const { return calls.load() > 0; }
    QString fingerprint() const { return std::get<QString>(*result); }
    PlatformError error() const { return std::get<PlatformError>(*result); }
};

std::shared_ptr<ProbeRun> startProbe(const QString& url, QObject* context, std::stop_token stop = {},
                                     LANProbeLimits limits = {}) {
    auto run = std::make_shared<ProbeRun>();
    LANConnection::probe(
        url, context,
        [run](const LANConnection::ProbeResult& result) {
            run->result = result;
            run->thread = QThread::currentThread();
            ++run->calls;
        },
        stop, limits);
    return run;
}

// Lets every event already posted to the context's thread run.
void flushEvents(QObject* context) {
    bool reached = false;
    QMetaObject::invokeMethod(
        context, [&reached] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, deadline));
}

class LANCertificateProbe : public ::testing::Test {
protected:
    void SetUp() override {
        certificate = TestCertificate::make();
        ASSERT_TRUE(certificate.isValid()) << certificate.errorText().toStdString();
        server = std::make_unique<TlsTestServer>(certificate);
        ASSERT_TRUE(server->start());
    }

    // Waits until the server has seen a connection and the client has dropped all of them.
    void expectAllConnectionsClosed() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->acceptedCount() > 0 && server->openCount() == 0; },
                                    deadline))
            << "accepted " << server->acceptedCount() << ", open " << server->openCount();
    }

    TestCertificate certificate;
    std::unique_ptr<TlsTestServer> server;
    QObject context;
};

} // namespace

TEST_F(LANCertificateProbe, ReadsTheLeafFingerprintWithoutSendingARequest) {
    const auto run = startProbe(server->url(), &context);
    EXPECT_EQ(run->calls, 0) << "never answers from within the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
    EXPECT_EQ(run->fingerprint(), certificate.sha256Hex());
    EXPECT_EQ(run->thread, QThread::currentThread());

    expectAllConnectionsClosed();
    flushEvents(&context);
    EXPECT_EQ(server->received(), QByteArray()) << "the server must not see a single HTTP byte";
    EXPECT_EQ(server->failedHandshakeCount(), 0);
    EXPECT_EQ(run->calls, 1);

    // A trailing "/" is part of a direct endpoint as well; every probe connects afresh.
    const auto again = startProbe(server->url() + "/", &context);
    ASSERT_TRUE(QTest::qWaitFor([&] { return again->finished(); }, deadline));
    EXPECT_EQ(again->fingerprint(), certificate.sha256Hex());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server->acceptedCount() == 2 && server->openCount() == 0; }, deadline));
    EXPECT_EQ(server->received(), QByteArray());
}

TEST_F(LANCertificateProbe, RefusesWhatIsNotAWssEndpointWithoutTouchingTheNetwork) {
    const QString port = QString::number(server->serverPort());
    for (const QString& url :
         {server->url("ws"), server->url("WSS"), "wss://localhost:" + port, "wss://127.0.0.1:" + port + "/x",
          QString("wss://127.0.0.1"), " " + server->url()}) {
        const auto run = startProbe(url, &context);
        ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline)) << url.toStdString();
        EXPECT_TRUE(run->error().isURLError(URLErrorCode::badURL)) << url.toStdString();
    }
    flushEvents(&context);
    EXPECT_EQ(server->acceptedCount(), 0);
}

TEST_F(LANCertificateProbe, ReportsARefusedConnection) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString url = "wss://127.0.0.1:" + QString::number(closed.serverPort());
    closed.close();

    const auto run = startProbe(url, &context);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
    const PlatformError error = run->error();
    EXPECT_TRUE(error.isURLError(URLErrorCode::cannotConnectToHost)) << error.description().toStdString();
    ASSERT_NE(error.underlying(), nullptr);
    EXPECT_EQ(error.underlying()->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error.underlying()->code(), ECONNREFUSED);
}

TEST_F(LANCertificateProbe, ReportsAServerThatDoesNotSpeakTLS) {
    const struct {
        QByteArray answer; // empty: close at once
        URLErrorCode expected;
    } cases[] = {
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", URLErrorCode::secureConnectionFailed},
        {"", URLErrorCode::networkConnectionLost},
    };
    for (const auto& c : cases) {
        QTcpServer plain;
        ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
        QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&plain, &c] {
            while (QTcpSocket* socket = plain.nextPendingConnection()) {
                if (c.answer.isEmpty()) {
                    socket->close();
                } else {
                    socket->write(c.answer);
                }
            }
        });
        const auto run = startProbe("wss://127.0.0.1:" + QString::number(plain.serverPort()), &context);
        ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
        EXPECT_TRUE(run->error().isURLError(c.expected)) << run->error().description().toStdString();
    }
}

TEST_F(LANCertificateProbe, TimesOutWithoutProgressAndInAll) {
    server->setSilent(true);

    // Without progress after the TCP connection...
    const auto idle = startProbe(server->url(), &context, {}, {.request = 300ms, .total = 60s});
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle->finished(); }, deadline));
    EXPECT_TRUE(idle->error().isURLError(URLErrorCode::timedOut))
        << idle->error().description().toStdString();
    expectAllConnectionsClosed();
    EXPECT_TRUE(server->received().startsWith('\x16'))
        << "the client opened with a TLS handshake record, not HTTP";

    // ...and in all, whatever the request limit says.
    const auto total = startProbe(server->url(), &context, {}, {.request = 60s, .total = 300ms});
    ASSERT_TRUE(QTest::qWaitFor([&] { return total->finished(); }, deadline));
    EXPECT_TRUE(total->error().isURLError(URLErrorCode::timedOut));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server->acceptedCount() == 2 && server->openCount() == 0; }, deadline));
    flushEvents(&context);
    EXPECT_EQ(idle->calls, 1);
    EXPECT_EQ(total->calls, 1);
}

TEST_F(LANCertificateProbe, CancellationDuringTheHandshakeWinsOnce) {
    server->setSilent(true);
    std::stop_source stop;
    const auto run = startProbe(server->url(), &context, stop.get_token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->acceptedCount() == 1; }, deadline));
    EXPECT_FALSE(run->finished());

    stop.request_stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
    EXPECT_TRUE(run->error().isCancellation());
    expectAllConnectionsClosed();
    flushEvents(&context);
    EXPECT_EQ(run->calls, 1);
}

TEST_F(LANCertificateProbe, CancellationBeforeTheStartOpensNothing) {
    std::stop_source stop;
    stop.request_stop();
    const auto run = startProbe(server->url(), &context, stop.get_token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
    EXPECT_TRUE(run->error().isCancellation());
    flushEvents(&context);
    EXPECT_EQ(server->acceptedCount(), 0);
    EXPECT_EQ(run->calls, 1);
}

TEST_F(LANCertificateProbe, CancellationAfterTheResultChangesNothing) {
    std::stop_source stop;
    const auto run = startProbe(server->url(), &context, stop.get_token());
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
    stop.request_stop();
    flushEvents(&context);
    EXPECT_EQ(run->calls, 1);
    EXPECT_EQ(run->fingerprint(), certificate.sha256Hex());
}

TEST_F(LANCertificateProbe, CancellationFromAnotherThreadRacesTheResult) {
    // Each round lets a foreign thread cancel at another point of the probe, from before the
    // connection to after the result: whichever comes first is the one result, and the connection
    // is always dropped. Any mix of outcomes is right; the spread only makes both likely.
    QElapsedTimer clock;
    clock.start();
    const auto timing = startProbe(server->url(), &context);
    ASSERT_TRUE(QTest::qWaitFor([&] { return timing->finished(); }, deadline));
    const auto typical = std::chrono::milliseconds(std::max<qint64>(clock.elapsed(), 5));

    constexpr int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        std::stop_source stop;
        const auto run = startProbe(server->url(), &context, stop.get_token());
        std::thread canceller([&stop, delay = typical * round * 3 / (2 * rounds)] {
            std::this_thread::sleep_for(delay);
            stop.request_stop();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
        canceller.join();
        flushEvents(&context);
        EXPECT_EQ(run->calls, 1);
        if (std::holds_alternative<QString>(*run->result)) {
            EXPECT_EQ(run->fingerprint(), certificate.sha256Hex());
        } else {
            EXPECT_TRUE(run->error().isCancellation()) << run->error().description().toStdString();
        }
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->openCount() == 0; }, deadline));
    EXPECT_EQ(server->received(), QByteArray());
}

TEST_F(LANCertificateProbe, AnswersOnTheContextThreadAndNotAfterTheContextIsGone) {
    QThread worker;
    worker.start();
    auto* remote = new QObject;
    remote->moveToThread(&worker);
    const auto run = startProbe(server->url(), remote);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished(); }, deadline));
    EXPECT_EQ(run->thread, &worker);
    EXPECT_EQ(run->fingerprint(), certificate.sha256Hex());
    QMetaObject::invokeMethod(remote, &QObject::deleteLater);
    worker.quit();
    ASSERT_TRUE(worker.wait(deadline));

    server->setSilent(true);
    auto gone = std::make_unique<QObject>();
    const auto orphan = startProbe(server->url(), gone.get(), {}, {.request = 200ms, .total = 60s});
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->acceptedCount() == 2; }, deadline));
    gone.reset();
    // The probe still ends (here by its time-out) and drops its connection, but nobody is told.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->openCount() == 0; }, deadline));
    flushEvents(&context);
    EXPECT_EQ(orphan->calls, 0);
}
