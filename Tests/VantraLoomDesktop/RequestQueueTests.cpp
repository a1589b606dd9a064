#include "RequestQueue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A pointer move at (x, 0.5), with `more` on top.
QJsonObject move(const QString& id, double x, const QJsonObject& more = {}) {
    QJsonObject request{{"op", "pointer"}, {"x", x}, {"y", 0.5}};
    if (!id.isNull()) {
        request.insert("id", id);
    }
    for (auto it = more.begin(); it != more.end(); ++it) {
        request.insert(it.key(), it.value());
    }
    return request;
}

// Whether the backlog's descriptor is readable now.
bool readable(const vld::Backlog& backlog) {
    pollfd wanted{backlog.descriptor(), POLLIN, 0};
    return poll(&wanted, 1, 0) == 1 && (wanted.revents & POLLIN);
}

} // namespace

// Each row offers its lines to an idle queue; what waits afterwards is compared line by line with the
// ids of the moves that gave way to each.
TEST(RequestQueue, APointerMoveTakesThePlaceOfTheMoveOfTheSameKindWaitingLast) {
    const QJsonObject click{{"id", "c"}, {"op", "pointer"}, {"x", 0.1}, {"y", 0.1}, {"action", "click"}};
    const struct {
        const char* what;
        std::vector<QJsonObject> lines;
        std::vector<std::pair<int, QStringList>> waiting; // index into lines, ids given way
    } rows[] = {
        {"moves one after another, ids kept in order, long ones cut as replies cut them",
         {move("a", 0.1), move("", 0.2), move(QString(), 0.3), move(QString(200, 'x'), 0.4), move("e", 0.5)},
         {{4, {"a", "", "", QString(128, 'x')}}}},
        {"a move with \"action\" \"move\" or one that is not a string",
         {move("a", 0.1, {{"action", "move"}}), move("b", 0.2, {{"action", "move"}}),
          move("c", 0.3, {{"action", 7}}), move("d", 0.4, {{"action", 7}})},
         {{1, {"a"}}, {3, {"c"}}}},
        {"another request between moves keeps its place",
         {move("a", 0.1), click, move("b", 0.2), move("d", 0.3)},
         {{0, {}}, {1, {}}, {3, {"b"}}}},
        {"presses are not moves",
         {move("a", 0.1, {{"action", "down"}}), move("b", 0.2, {{"action", "down"}})},
         {{0, {}}, {1, {}}}},
        {"another display, generation, button or width",
         {move("a", 0.1, {{"displayId", 1}}), move("b", 0.1, {{"displayId", 2}}),
          move("c", 0.1, {{"generation", 2}}), move("d", 0.1, {{"generation", 3}}),
          move("e", 0.1, {{"button", 1}}), move("f", 0.1), move("g", 0.1, {{"maxWidth", 800}})},
         {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}}},
        {"a move whose position fails its checks neither gives way nor takes a place",
         {move("a", 1.5), move("b", 0.2), move("c", 0.3, {{"y", true}}), move("d", 0.4),
          move("e", 0.5, {{"y", "0.5"}}), move("f", 0.6), move("g", 0.7)},
         {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {6, {"f"}}}},
        {"a drag that ends past an edge: the moves before it are still made",
         {move("a", 0.25), move("b", 1.01), move("c", 0.5), move("d", -0.01), move("e", 0.6, {{"y", 1.5}})},
         {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}}},
        {"the same checks fail alike: a stale generation is answered twice",
         {move("a", 0.1, {{"generation", -1}}), move("b", 0.2, {{"generation", -1}})},
         {{1, {"a"}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        vld::RequestQueue queue;
        for (const QJsonObject& request : row.lines) {
            ASSERT_TRUE(queue.offer(line(request)));
        }
        ASSERT_EQ(queue.waiting(), row.waiting.size());
        for (const auto& [index, givenWay] : row.waiting) {
            const std::optional<vld::QueuedRequest> request = queue.take();
            ASSERT_TRUE(request);
            EXPECT_EQ(request->line, line(row.lines[static_cast<std::size_t>(index)]));
            EXPECT_EQ(request->givenWay, givenWay);
        }
    }
    // Not JSON, or not a pointer request, whatever it mentions.
    vld::RequestQueue queue;
    for (const QByteArray& text : {QByteArray("{\"op\":\"pointer\""), QByteArray("{\"op\":\"pointer\""),
                                   QByteArray("{\"op\":\"status\",\"x\":\"pointer\"}"),
                                   QByteArray("{\"op\":\"status\",\"x\":\"pointer\"}")}) {
        ASSERT_TRUE(queue.offer(text));
    }
    EXPECT_EQ(queue.waiting(), 4u);
}

// Moves held for their answers are bounded too: beyond the bound they queue as other lines do, and
// a flood of them ends the run as any flood does.
TEST(RequestQueue, MovesBeyondTheBoundOfHeldAnswersQueueAsOtherLines) {
    vld::RequestQueue queue;
    const qsizetype moves = vld::RequestQueue::givenWayCapacity + vld::RequestQueue::capacity;
    for (qsizetype i = 0; i < moves; ++i) {
        ASSERT_TRUE(queue.offer(line(move(QString::number(i), 0.5)))) << i;
    }
    EXPECT_FALSE(queue.offer(line(move("last", 0.5))));
    EXPECT_EQ(queue.waiting(), vld::RequestQueue::capacity);
    std::optional<vld::QueuedRequest> first = queue.take();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->givenWay.size(), vld::RequestQueue::givenWayCapacity);
    EXPECT_EQ(first->givenWay.front(), "0");
    EXPECT_EQ(first->givenWay.back(), QString::number(vld::RequestQueue::givenWayCapacity - 1));
    // Once those are answered, waiting moves take the place of others again.
    EXPECT_TRUE(queue.offer(line(move("again", 0.5))));
    EXPECT_EQ(queue.waiting(), vld::RequestQueue::capacity - 1);
}

// A move to a bad position is a line of its own, also when the queue is full.
TEST(RequestQueue, AMoveToABadPositionCountsAgainstTheBound) {
    vld::RequestQueue queue;
    for (std::size_t i = 1; i < vld::RequestQueue::capacity; ++i) {
        ASSERT_TRUE(queue.offer(line({{"op", "status"}})));
    }
    ASSERT_TRUE(queue.offer(line(move("a", 0.5))));
    EXPECT_FALSE(queue.offer(line(move("b", 1.5))));
    EXPECT_TRUE(queue.offer(line(move("c", 0.6))));
    EXPECT_EQ(queue.waiting(), vld::RequestQueue::capacity);
}

// The backlog is crowded, and its descriptor readable, exactly while `crowdedAt` lines or more wait;
// a move that takes another's place adds no line.
TEST(RequestQueue, TheBacklogIsCrowdedWhileEnoughLinesWait) {
    vld::RequestQueue queue;
    const vld::Backlog& backlog = queue.backlog();
    ASSERT_GE(backlog.descriptor(), 0);
    auto crowded = [&] {
        EXPECT_EQ(readable(backlog), backlog.crowded()) << "the descriptor tells as the flag does";
        return backlog.crowded();
    };
    const QByteArray status = line({{"op", "status"}});
    for (std::size_t i = 2; i < vld::RequestQueue::crowdedAt; ++i) {
        ASSERT_TRUE(queue.offer(status));
        ASSERT_FALSE(crowded()) << i;
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.offer(line(move(QString::number(i), i / 100.0))));
        ASSERT_FALSE(crowded()) << i;
    }
    ASSERT_EQ(queue.waiting(), vld::RequestQueue::crowdedAt - 1);
    ASSERT_TRUE(queue.offer(status));
    EXPECT_TRUE(crowded());
    // Above the mark and back to it, below it, and at it again, as often as that happens.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(queue.offer(status));
        EXPECT_TRUE(crowded());
        ASSERT_TRUE(queue.take());
        EXPECT_TRUE(crowded());
        ASSERT_TRUE(queue.take());
        EXPECT_FALSE(crowded());
        ASSERT_TRUE(queue.offer(status));
        EXPECT_TRUE(crowded());
    }
    while (queue.take()) {
    }
    EXPECT_FALSE(crowded());
}
