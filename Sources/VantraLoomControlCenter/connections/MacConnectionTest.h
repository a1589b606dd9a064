#pragma once

#include "Shared/profile/LANConnection.h"
#include "connections/ConnectionHandshakeProbe.h"
#include "connections/MacHTTPConnectionProbe.h"

#include <QString>

#include <chrono>
#include <functional>
#include <stop_token>

class QObject;

namespace vl {

struct ConnectionSettings;

// The time limits and the diagnostic sink of a connection test; the defaults are the product's.
struct MacConnectionTestOptions {
    LANProbeLimits certificate;
    MacHTTPProbeLimits http;
    std::chrono::milliseconds handshakeDeadline = ConnectionHandshakeProbe::defaultDeadline;
    // Empty: AppDiagnostics::shared().
    ConnectionTestRecorder record;
};

// Tests a connection profile step by step before it is saved: optionally reads the certificate
// fingerprint of a wss endpoint, asks a plain-ws LAN endpoint whether it speaks HTTP, and finally
// passes a real handshake through the handshake probe. Each attempt carries a fresh identifier in
// all of its diagnostic events and, shortened, in the failure text, so the user can find it in an
// exported log.
class MacConnectionTest {
public:
    using Options = MacConnectionTestOptions;
    using Progress = std::function<void(const QString& text)>;
    using Completion = std::function<void(const ConnectionTestResult& result)>;

    // Runs the test of `settings` (URL, Host ID and host name trimmed, fingerprint normalised
    // first). Call on `context`'s thread (the main thread, where the handshake runs); the test
    // lives there as a child of `context`, so destroying `context` abandons it.
    //
    // `progress` hears each step's text on that thread. `completion` is called exactly once, on
    // that thread and never from within this call (not at all when `context` is destroyed first),
    // with the amended profile (fingerprint read, Host ID and, for a profile without one, the Host's
    // name), a ConnectionTestFailure whose text names the failed step, the reason and the
    // diagnostic number, or a cancellation once `stop` is requested.
    static void run(const ConnectionSettings& settings, bool discoverCertificate, QObject* context,
                    Progress progress, Completion completion, std::stop_token stop = {},
                    Options options = {});

    MacConnectionTest() = delete;
};

} // namespace vl
