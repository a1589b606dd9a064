#pragma once

#include "infrastructure/AppDiagnostics.h"
#include "platform/PlatformError.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <variant>

class QObject;

namespace vl {

struct ConnectionSettings;

// How long the HTTP identification probe may take.
struct MacHTTPProbeLimits {
    // From the start to the decision, name resolution and connect included.
    std::chrono::milliseconds deadline{3000};
};

// Before any WebSocket handshake, asks the endpoint of a plain-ws direct profile one
// "HEAD /.well-known/vantraloom" over a raw TCP connection and reads only the response head: does
// the port answer HTTP at all, and does it say it is the LAN relay service? Network failures are
// part of the answer, not errors, because the connection test goes on to the handshake whatever
// this finds.
class MacHTTPConnectionProbe {
public:
    static inline const QByteArray requestPath = QByteArrayLiteral("/.well-known/vantraloom");
    static inline const QString serviceHeader = QStringLiteral("X-VantraLoom-Service");
    static inline const QString serviceValue = QStringLiteral("relay-v1");
    // A response that has not ended its head within this many bytes is no HTTP answer.
    static constexpr qsizetype maxHeadBytes = 16384;

    using Limits = MacHTTPProbeLimits;

    struct Observation {
        // Status of the parsed response head; absent when no head was obtained.
        std::optional<qint64> status;
        // Status 200 with the service header (name in any letter case) valued exactly "relay-v1".
        bool serviceIdentified = false;
        // Why no head was obtained; absent when one was parsed.
        std::optional<PlatformError> error;

        // "serviceIdentified", "httpStatus" when known, and the error's fields, which win.
        AppDiagnostics::Fields fields() const;
        // The user's one-line account of what the port answered.
        QString summary() const;

        friend bool operator==(const Observation&, const Observation&) = default;
    };

    // The observation, or the URL error badURL for a profile that is not a plain-ws direct
    // endpoint, or PlatformError::cancellation().
    using Result = std::variant<Observation, PlatformError>;
    using Completion = std::function<void(const Result&)>;

    // Probes the endpoint of `settings`. Call on `context`'s thread, which must run an event loop;
    // the probe lives there as a child of `context`, so destroying `context` ends it.
    //
    // `completion` is called exactly once, on that thread and never from within this call; not at
    // all when `context` is destroyed first. It receives badURL (nothing opened) when the trimmed
    // URL is not a direct "ws" endpoint with a host, no user or password and a port of at most
    // 65535; a cancellation error when `stop` is requested before another result (nothing opened
    // when it was requested before the call); otherwise an observation. The first of deadline,
    // end of stream, failed open, oversized or unparsable head, parsed head and cancellation
    // decides and closes the connection.
    static void run(const ConnectionSettings& settings, QObject* context, Completion completion,
                    std::stop_token stop = {}, Limits limits = {});

    MacHTTPConnectionProbe() = delete;
};

} // namespace vl
