#pragma once

// Records what a transport reports, outside the transport and the test's locals, so deliveries that
// arrive after a test has moved on have somewhere safe to go.

#include "Shared/transport/RelayWebSocket.h"

#include <QTest>

#include <memory>
#include <vector>

namespace transporttest {

struct Results {
    std::vector<vl::RelayWebSocket::ReceiveResult> received;
};

inline const vl::RelayWebSocket::Message* messageOf(const vl::RelayWebSocket::ReceiveResult& r) {
    return std::get_if<vl::RelayWebSocket::Message>(&r);
}
inline const vl::PlatformError* errorOf(const vl::RelayWebSocket::ReceiveResult& r) {
    return std::get_if<vl::PlatformError>(&r);
}

// One receive kept pending; the result lands in `results`.
inline void receiveInto(vl::RelayWebSocket& ws, const std::shared_ptr<Results>& results) {
    ws.receive([results](vl::RelayWebSocket::ReceiveResult r) { results->received.push_back(std::move(r)); });
}

inline bool waitForCount(const std::shared_ptr<Results>& results, size_t count, int timeoutMs = 20000) {
    return QTest::qWaitFor([&] { return results->received.size() >= count; }, timeoutMs);
}

// The error that ended the transport, through a receive kept pending from the start: nothing when
// no result came in time or the last one is a message.
inline std::optional<vl::PlatformError> failureIn(const std::shared_ptr<Results>& results) {
    if (!waitForCount(results, 1)) {
        return std::nullopt;
    }
    const auto* e = errorOf(results->received.back());
    return e ? std::optional(*e) : std::nullopt;
}

// The completion of one send or ping, waited for.
inline std::optional<std::optional<vl::PlatformError>>
waitFor(const std::function<void(vl::RelayWebSocket::CompletionHandler)>& start, int timeoutMs = 20000) {
    auto done = std::make_shared<std::optional<std::optional<vl::PlatformError>>>();
    start([done](std::optional<vl::PlatformError> e) { *done = e; });
    (void)QTest::qWaitFor([&] { return done->has_value(); }, timeoutMs);
    return *done;
}

} // namespace transporttest
