#include "DesktopOutput.h"
#include "LineReader.h"
#include "RequestQueue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// The next waiting line, without its answers.
std::optional<QByteArray> takeLine(vld::RequestQueue& queue) {
    std::optional<vld::QueuedRequest> request = queue.take();
    if (!request) {
        return std::nullopt;
    }
    return request->line;
}

// A reader on a pipe, writing its stream failures into another pipe, with the loop held: nothing
// takes lines from the queue unless the test does.
struct HeldLoop {
    int input[2]{};
    int output[2]{};
    vld::RequestQueue queue;
    std::unique_ptr<vld::DesktopOutput> writer;
    std::unique_ptr<vld::LineReader> reader;
    std::atomic<int> shutdowns{0};
    std::thread thread;

    HeldLoop() {
        EXPECT_EQ(pipe(input), 0);
        EXPECT_EQ(pipe2(output, O_NONBLOCK), 0);
        writer = std::make_unique<vld::DesktopOutput>(output[1]);
        reader = std::make_unique<vld::LineReader>(input[0], queue, *writer, [this] { ++shutdowns; });
        thread = std::thread([this] { reader->run(); });
    }
    ~HeldLoop() {
        close(input[1]);
        thread.join();
        for (int fd : {input[0], output[0], output[1]}) {
            close(fd);
        }
    }
    void write(const QByteArray& bytes) {
        ASSERT_EQ(::write(input[1], bytes.data(), bytes.size()), bytes.size());
    }
    void waitUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    QByteArray written() {
        char buffer[4096];
        const ssize_t got = read(output[0], buffer, sizeof buffer);
        return got > 0 ? QByteArray(buffer, got) : QByteArray();
    }
};

} // namespace

TEST(LineReader, SixtySixthLineOverflowsWhileTheFirstRunsAndSixtyFourWait) {
    HeldLoop loop;
    loop.write("first\n");
    loop.waitUntil([&] { return loop.queue.waiting() == 1; });
    const std::optional<QByteArray> running = takeLine(loop.queue); // the loop is busy with it
    ASSERT_EQ(running, QByteArray("first"));

    QByteArray lines;
    for (int i = 2; i <= 66; ++i) {
        lines += "line " + QByteArray::number(i) + "\n";
    }
    loop.write(lines);
    loop.waitUntil([&] { return loop.queue.drained() || loop.shutdowns > 0; });
    loop.waitUntil([&] { return loop.queue.waiting() == 64 && loop.shutdowns > 0; });

    EXPECT_EQ(loop.written(), "{\"error\":\"Desktop command queue overflow\",\"ok\":false}\n");
    EXPECT_EQ(loop.shutdowns, 1);
    // The 64 waiting lines are still handed out, in order; the refused one is gone.
    for (int i = 2; i <= 65; ++i) {
        EXPECT_EQ(takeLine(loop.queue), "line " + QByteArray::number(i));
    }
    EXPECT_FALSE(takeLine(loop.queue));
    EXPECT_TRUE(loop.queue.drained());
}

TEST(LineReader, HandsOverLinesWithTheirEndingsRemovedAndBadBytesReplaced) {
    HeldLoop loop;
    loop.write("a\r\n\nb\xff\r\r\nlast");
    close(loop.input[1]);
    loop.input[1] = open("/dev/null", O_WRONLY);
    loop.waitUntil([&] { return loop.queue.waiting() == 4 && loop.shutdowns > 0; });
    EXPECT_EQ(takeLine(loop.queue), "a");
    EXPECT_EQ(takeLine(loop.queue), "");
    EXPECT_EQ(takeLine(loop.queue), QString::fromUtf8("b\uFFFD\r").toUtf8());
    EXPECT_EQ(takeLine(loop.queue), "last");
    EXPECT_TRUE(loop.queue.drained());
    EXPECT_EQ(loop.shutdowns, 1);
}

TEST(LineReader, StopsAtAnOversizedLineWithoutBufferingIt) {
    std::signal(SIGPIPE, SIG_IGN);
    HeldLoop loop;
    // Far more than the limit, with no line end: the reader gives up once the limit is passed.
    const QByteArray chunk(256 * 1024, 'x');
    std::thread writer([&] {
        for (int i = 0; i < 5; ++i) {
            if (::write(loop.input[1], chunk.data(), chunk.size()) < 0) {
                break;
            }
        }
    });
    loop.waitUntil([&] { return loop.shutdowns > 0; });
    EXPECT_EQ(loop.written(), "{\"error\":\"Desktop request too large\",\"ok\":false}\n");
    EXPECT_EQ(loop.queue.waiting(), 0u);
    EXPECT_TRUE(loop.queue.drained());
    close(loop.input[0]); // unblocks the writer if the pipe filled up
    loop.input[0] = open("/dev/null", O_RDONLY);
    writer.join();
}
