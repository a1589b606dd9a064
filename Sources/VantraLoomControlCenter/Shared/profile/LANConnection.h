#pragma once

#include "platform/PlatformError.h"

#include <QString>
#include <chrono>
#include <functional>
#include <stop_token>
#include <variant>

class QObject;

namespace vl {

// How long the certificate probe waits: `request` without progress (the TCP connection being
// established counts as progress), `total` from start to result.
struct LANProbeLimits {
    std::chrono::milliseconds request{8000};
    std::chrono::milliseconds total{10000};
};

// Rules for direct LAN endpoints (a LAN Host or LAN relay reached without a relay in between,
// always addressed by a bare IPv4 literal and a port) and the certificate probe that reads a wss
// endpoint's certificate fingerprint for trust on first use. The rules are pure and callable from
// any thread.
class LANConnection {
public:
    LANConnection() = delete;

    // The error of endpoint(): domain "LANConnection", code 1, with the text the connections editor
    // shows.
    static constexpr const char* inputErrorDomain = "LANConnection";
    static PlatformError inputError();

    // Four dot-separated decimal octets, each below 256 and without leading zeros, the first from 1
    // to 223 (no 0.x.x.x, no multicast or reserved ranges). Nothing is trimmed.
    static bool isUnicastIPv4(const QString& address);

    // A unicast IPv4 literal in 10/8, 127/8, 169.254/16, 172.16/12 or 192.168/16.
    static bool isPrivate(const QString& address);

    // The text, unchanged, is a ws or wss URL (scheme in any case) whose host is a unicast IPv4
    // literal, with a port from 1024 to 65535, no user, password, query or fragment (not even empty
    // ones), and an empty path or "/". The address need not be private.
    static bool isDirectEndpoint(const QString& url);

    // "ws://" (or "wss://") + the trimmed address + ":" + the port in plain decimal. The address must
    // be a unicast IPv4 literal; the port text (not trimmed) an optional sign and ASCII digits whose
    // value lies from 1024 to 65535. Throws inputError() otherwise.
    static QString endpoint(const QString& address, const QString& port, bool useTLS);

    // The fingerprint (64 lower-case hex digits) or the error the probe ended with.
    using ProbeResult = std::variant<QString, PlatformError>;
    using ProbeCompletion = std::function<void(const ProbeResult&)>;

    using ProbeLimits = LANProbeLimits;

    // Reads the SHA-256 of the leaf certificate that the wss endpoint `url` presents. The TLS
    // handshake runs without any certificate validation, without a proxy and without keeping
    // anything between probes; the connection is dropped as soon as the certificate is known, before
    // a single byte of application data is sent.
    //
    // `completion` is called exactly once, on `context`'s thread (which must run an event loop) and
    // never from within this call; it is not called at all when `context` is destroyed first. The
    // result is the fingerprint, or:
    // - the URL error badURL when `url` is not a direct endpoint or its scheme is not exactly "wss";
    // - PlatformError::cancellation() when `stop` is requested before another result (also when it
    //   was requested before the call);
    // - the URL error timedOut when a limit expires;
    // - cannotConnectToHost (with the POSIX error underneath when known), networkConnectionLost,
    //   secureConnectionFailed or serverCertificateUntrusted for network and TLS failures.
    // The first of these events decides; later ones change nothing, and the connection is torn
    // down exactly once.
    static void probe(const QString& url, QObject* context, ProbeCompletion completion,
                      std::stop_token stop = {}, ProbeLimits limits = {});
};

} // namespace vl
