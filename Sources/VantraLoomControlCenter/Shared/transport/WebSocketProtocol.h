#pragma once

#include "Shared/transport/DirectHTTPHead.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QUrl>

#include <optional>

namespace vl {

// The client side of RFC 6455 shared by every WebSocket transport: the opening handshake (key,
// request, the checks on the answer) and the encoding of outgoing frames. Incoming frames are
// WebSocketFrameParser's.
class WebSocketProtocol {
public:
    enum Opcode : quint8 {
        continuation = 0x0,
        text = 0x1,
        binary = 0x2,
        close = 0x8,
        ping = 0x9,
        pong = 0xA,
    };

    // One message, all its fragments together, in either direction.
    static constexpr qint64 maximumMessageSize = 2097152;
    static constexpr qsizetype maximumControlPayload = 125;
    // How much of an upgrade answer is searched for the end of its head.
    static constexpr qsizetype maximumHeadSize = 16384;

    static constexpr int closeNormal = 1000;
    static constexpr int closeProtocolError = 1002;
    static constexpr int closeNoStatus = 1005;
    // What a peer's close frame that breaks the rules is reported as.
    static constexpr int closeAbnormal = 1006;
    static constexpr int closeInvalidData = 1007;
    static constexpr int closeMessageTooBig = 1009;
    // Longest reason after the code in a close frame (control payloads are at most 125 bytes).
    static constexpr qsizetype maximumCloseReason = 123;

    // 16 random bytes in standard Base64 (24 characters).
    static QByteArray makeKey();
    // Base64 of SHA-1 over the key and the protocol's GUID.
    static QByteArray acceptValue(QByteArrayView key);

    // The percent-encoded path ("/" when empty) exactly as written and, when the URL has a query
    // (even an empty one), "?" and the query as written. The fragment is never sent. A text that
    // does not parse as a URL gives "/".
    static QByteArray requestTarget(const QString& url);
    // The host as written (an IP literal with its brackets) and ":port" when the URL names a port
    // other than `defaultPort`. Escapes and letter case are kept: a server may tell them apart.
    static QByteArray hostValue(const QString& url, int defaultPort);
    // Whether the bytes can stand in a header line as they are: no CR, LF or NUL.
    static bool isHeaderSafe(QByteArrayView bytes);
    // The whole upgrade request with CR LF line ends and the closing blank line; `extraHeaders` come
    // after the standard ones.
    static QByteArray upgradeRequest(const QString& url, int defaultPort, QByteArrayView key,
                                     const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {});

    // Index of the first CR LF CR LF of a response, if any.
    static std::optional<qsizetype> headEnd(QByteArrayView bytes);
    // Status 101, "Upgrade: websocket", a "Connection" token "upgrade", the exact accept value for
    // `key`, and neither an extension nor a subprotocol (we offered none).
    static bool acceptsUpgrade(const DirectHTTPHead& head, QByteArrayView key);

    // One frame as a client sends it: FIN, no reserved bit, masked with a fresh random key, the
    // shortest length form.
    static QByteArray encodeFrame(Opcode opcode, QByteArrayView payload);
    static void appendFrame(QByteArray& out, Opcode opcode, QByteArrayView payload);

    // The close code of a close frame's payload: 1005 when empty, the first two bytes big-endian
    // otherwise; nothing for a 1-byte payload, which is a protocol violation.
    static std::optional<int> closeCode(QByteArrayView payload);
    // Whether a close frame may carry the code: the codes the protocol defines for a close frame
    // (1000-1003, 1007-1014) and the application and private ranges (3000-4999). 1004-1006 and 1015
    // are never sent; everything else is reserved or out of range.
    static bool isValidCloseCode(int code);
    // Whether a received close payload is well formed: empty, or a valid code followed by a UTF-8
    // reason.
    static bool isValidClosePayload(QByteArrayView payload);
    // A code we may put on the wire; anything else becomes 1000.
    static int sendableCloseCode(int code);
    // The longest start of `reason` within `limit` bytes that ends on a character boundary, so the
    // far end never sees a character cut in half; empty when the reason is not UTF-8 at all.
    static QByteArray closeReason(QByteArrayView reason, qsizetype limit);
    static QByteArray closePayload(int code);

    WebSocketProtocol() = delete;
};

} // namespace vl
