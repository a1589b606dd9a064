// Throughput of the wire codecs: PTY output frames, which are the bulk of the traffic, and a
// realistic control map (a session list of 50 sessions), measured against msgpack-c on the same
// bytes.
#include "Shared/codec/FrameCodec.h"
#include "Shared/codec/MessagePack.h"

#include <benchmark/benchmark.h>
#include <msgpack.h>

using vl::FrameCodec;
using V = vl::MessagePackValue;

namespace {

QByteArray ptyOutputFrame() {
    QByteArray frame;
    frame.append(char(FrameCodec::ptyOutputType));
    FrameCodec::appendUInt16(7, frame);
    QByteArray output;
    while (output.size() < 64 * 1024) {
        output += "\x1b[32m~/projects/vantraloom\x1b[0m $ cargo test --workspace  \xe2\x9c\x93 passed\r\n";
    }
    frame.append(output.left(64 * 1024));
    return frame;
}

V::Map sessionListResult() {
    V::Array sessions;
    for (int i = 0; i < 50; ++i) {
        const bool herdr = i % 3 == 0;
        V::Map session{
            {"sessionId", V::fromString(QStringLiteral("5F1C2B7A-9E4D-4C1B-8A2F-%1").arg(100000000000 + i))},
            {"command", V::fromString(herdr ? "claude" : "codex --model gpt-5 --full-auto")},
            {"cols", V::fromUInt(120 + i % 40)},
            {"rows", V::fromUInt(40)},
            {"createdAt", V::fromUInt(1765550000000ULL + quint64(i) * 61000)},
            {"viewers", V::fromUInt(i % 3)},
            {"source", V::fromString(herdr ? "herdr" : "pty")},
            {"name", V::fromString(QStringLiteral("agent-%1").arg(i))},
            {"workspace", V::fromString(QStringLiteral("/home/dev/projects/service-%1").arg(i % 7))},
            {"agent", V::fromString(herdr ? "claude" : "codex")},
            {"status", V::fromString(i % 4 == 0 ? "needs_input" : "working")},
            {"preview",
             V::fromString(QString::fromUtf8("Running the integration suite (42 of 118) \xe2\x80\x94 "
                                             "waiting for the database container to become healthy; "
                                             "next: re-run failed tests \xe2\x86\x92 commit."))},
        };
        if (herdr) {
            session.insert("paneId", V::fromString(QStringLiteral("pane-%1").arg(i)));
        }
        if (i % 4 == 1) {
            session.insert("completedAt", V::fromDouble(1765553600000.0 + i));
        }
        sessions.append(V::fromMap(session));
    }
    return {{"t", V::fromString("session_list_result")}, {"sessions", V::fromArray(sessions)}};
}

void DecodePtyOutputFrame(benchmark::State& state) {
    const QByteArray frame = ptyOutputFrame();
    for (auto _ : state) {
        vl::IncomingFrame decoded = FrameCodec::decode(frame);
        benchmark::DoNotOptimize(decoded.ptyOutput()->data.constData());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * frame.size());
}
BENCHMARK(DecodePtyOutputFrame);

void EncodeSessionList(benchmark::State& state) {
    const V::Map fields = sessionListResult();
    qsizetype size = 0;
    for (auto _ : state) {
        const QByteArray frame = FrameCodec::control(fields);
        size = frame.size();
        benchmark::DoNotOptimize(frame.constData());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * size);
}
BENCHMARK(EncodeSessionList);

void DecodeControl(benchmark::State& state, V::Map (*fields)()) {
    const QByteArray frame = FrameCodec::control(fields());
    for (auto _ : state) {
        vl::IncomingFrame decoded = FrameCodec::decode(frame);
        benchmark::DoNotOptimize(decoded.control());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * frame.size());
}

// The small messages that make up most of the control traffic, where the fixed cost of a decode
// shows.
V::Map smallControl() {
    return {{"t", V::fromString("resize_ack")},
            {"sid", V::fromUInt(7)},
            {"cols", V::fromUInt(120)},
            {"rows", V::fromUInt(40)},
            {"ok", V::fromBool(true)}};
}

BENCHMARK_CAPTURE(DecodeControl, SessionList, sessionListResult);
BENCHMARK_CAPTURE(DecodeControl, SmallControl, smallControl);

// msgpack-c on the same map bytes (without the frame's type byte). It leaves strings as views into
// the input and does not check UTF-8, so it does less work than our decoder, which hands out
// checked, owned texts.
void DecodeControlMsgpackC(benchmark::State& state, V::Map (*fields)()) {
    const QByteArray map = FrameCodec::control(fields()).mid(1);
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    for (auto _ : state) {
        size_t offset = 0;
        const msgpack_unpack_return status =
            msgpack_unpack_next(&result, map.constData(), size_t(map.size()), &offset);
        if (status != MSGPACK_UNPACK_SUCCESS || result.data.type != MSGPACK_OBJECT_MAP) {
            state.SkipWithError("msgpack-c could not decode the map");
            break;
        }
        benchmark::DoNotOptimize(result.data.via.map.ptr);
    }
    msgpack_unpacked_destroy(&result);
    state.SetBytesProcessed(qint64(state.iterations()) * map.size());
}
BENCHMARK_CAPTURE(DecodeControlMsgpackC, SessionList, sessionListResult);
BENCHMARK_CAPTURE(DecodeControlMsgpackC, SmallControl, smallControl);

} // namespace

BENCHMARK_MAIN();
