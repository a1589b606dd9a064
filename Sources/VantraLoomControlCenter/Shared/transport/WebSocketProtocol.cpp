#include "Shared/transport/WebSocketProtocol.h"

#include "platform/URLComponents.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <cstring>

namespace vl {

namespace {

constexpr char websocketGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Masking keys come from the system's cryptographic source, drawn a block at a time so a stream of
// small frames does not make one system call per frame.
quint32 nextMaskKey() {
    thread_local quint32 block[256];
    thread_local std::size_t used = std::size(block);
    if (used == std::size(block)) {
        QRandomGenerator::system()->fillRange(block);
        used = 0;
    }
    return block[used++];
}

bool isUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder.decode(bytes));
    return !decoder.hasError();
}

} // namespace

QByteArray WebSocketProtocol::makeKey() {
    quint32 words[4] = {};
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toBase64();
}

QByteArray WebSocketProtocol::acceptValue(QByteArrayView key) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key);
    hash.addData(QByteArrayView(websocketGUID));
    return hash.result().toBase64();
}

QByteArray WebSocketProtocol::requestTarget(const QString& url) {
    const std::optional<URLComponents> components = URLComponents::fromString(url);
    if (!components) {
        // Not strictly a URL (an international host name, say): the encoded form is all there is.
        const QUrl parsed(url);
        QByteArray target = parsed.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty()) {
            target = "/";
        }
        if (parsed.hasQuery()) {
            target += '?' + parsed.query(QUrl::FullyEncoded).toUtf8();
        }
        return target;
    }
    QByteArray target = components->percentEncodedPath().toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (const std::optional<QString> query = components->percentEncodedQuery()) {
        target += '?';
        target += query->toUtf8();
    }
    return target;
}

QByteArray WebSocketProtocol::hostValue(const QString& url, int defaultPort) {
    const std::optional<URLComponents> components = URLComponents::fromString(url);
    QByteArray value;
    std::optional<int> port;
    if (components) {
        value = components->percentEncodedHost().value_or(QString()).toUtf8();
        port = components->port();
    } else {
        const QUrl parsed(url);
        QString host = parsed.host(QUrl::FullyEncoded);
        if (host.contains(u':')) {
            host = u'[' + host + u']';
        }
        value = host.toUtf8();
        if (parsed.port() >= 0) {
            port = parsed.port();
        }
    }
    if (port && *port != defaultPort) {
        value += ':' + QByteArray::number(*port);
    }
    return value;
}

bool WebSocketProtocol::isHeaderSafe(QByteArrayView bytes) {
    for (const char c : bytes) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

QByteArray WebSocketProtocol::upgradeRequest(const QString& url, int defaultPort, QByteArrayView key,
                                             const QList<QPair<QByteArray, QByteArray>>& extraHeaders) {
    QByteArray request;
    request.reserve(256);
    request += "GET " + requestTarget(url) + " HTTP/1.1\r\n";
    request += "Host: " + hostValue(url, defaultPort) + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: ";
    request += key;
    request += "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : extraHeaders) {
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    return request;
}

std::optional<qsizetype> WebSocketProtocol::headEnd(QByteArrayView bytes) {
    const qsizetype index = bytes.indexOf(QByteArrayView("\r\n\r\n"));
    if (index < 0) {
        return std::nullopt;
    }
    return index;
}

bool WebSocketProtocol::acceptsUpgrade(const DirectHTTPHead& head, QByteArrayView key) {
    if (head.status != 101) {
        return false;
    }
    const auto upgrade = head.headers.constFind(QStringLiteral("upgrade"));
    if (upgrade == head.headers.cend() || upgrade->toLower() != QLatin1String("websocket")) {
        return false;
    }
    bool hasUpgradeToken = false;
    const QString connection = head.headers.value(QStringLiteral("connection")).toLower();
    for (const QString& token : connection.split(u',')) {
        if (token.trimmed() == QLatin1String("upgrade")) {
            hasUpgradeToken = true;
        }
    }
    if (!hasUpgradeToken) {
        return false;
    }
    const auto accept = head.headers.constFind(QStringLiteral("sec-websocket-accept"));
    if (accept == head.headers.cend() || *accept != QString::fromLatin1(acceptValue(key))) {
        return false;
    }
    return !head.headers.contains(QStringLiteral("sec-websocket-extensions")) &&
           !head.headers.contains(QStringLiteral("sec-websocket-protocol"));
}

QByteArray WebSocketProtocol::encodeFrame(Opcode opcode, QByteArrayView payload) {
    QByteArray out;
    appendFrame(out, opcode, payload);
    return out;
}

void WebSocketProtocol::appendFrame(QByteArray& out, Opcode opcode, QByteArrayView payload) {
    const qsizetype length = payload.size();
    const qsizetype start = out.size();
    const qsizetype header = 2 + (length < 126 ? 0 : length <= 0xFFFF ? 2 : 8) + 4;
    out.resize(start + header + length);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
    *p++ = static_cast<unsigned char>(0x80 | opcode);
    if (length < 126) {
        *p++ = static_cast<unsigned char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        *p++ = 0xFE;
        *p++ = static_cast<unsigned char>(length >> 8);
        *p++ = static_cast<unsigned char>(length);
    } else {
        *p++ = 0xFF;
        const auto value = static_cast<quint64>(length);
        for (int shift = 56; shift >= 0; shift -= 8) {
            *p++ = static_cast<unsigned char>(value >> shift);
        }
    }
    const quint32 maskWord = nextMaskKey();
    unsigned char mask[4];
    std::memcpy(mask, &maskWord, 4);
    std::memcpy(p, mask, 4);
    p += 4;

    const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
    qsizetype i = 0;
    // Eight bytes at a time: the mask repeats every four bytes, so a doubled mask word lines up
    // with every eight-byte step from the payload's start.
    quint64 wide;
    unsigned char doubled[8];
    std::memcpy(doubled, mask, 4);
    std::memcpy(doubled + 4, mask, 4);
    std::memcpy(&wide, doubled, 8);
    for (; i + 8 <= length; i += 8) {
        quint64 chunk;
        std::memcpy(&chunk, in + i, 8);
        chunk ^= wide;
        std::memcpy(p + i, &chunk, 8);
    }
    for (; i < length; ++i) {
        p[i] = in[i] ^ mask[i & 3];
    }
}

std::optional<int> WebSocketProtocol::closeCode(QByteArrayView payload) {
    if (payload.isEmpty()) {
        return closeNoStatus;
    }
    if (payload.size() == 1) {
        return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
    return (b[0] << 8) | b[1];
}

bool WebSocketProtocol::isValidCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool WebSocketProtocol::isValidClosePayload(QByteArrayView payload) {
    if (payload.isEmpty()) {
        return true;
    }
    const std::optional<int> code = closeCode(payload);
    return code && isValidCloseCode(*code) && isUtf8(payload.sliced(2));
}

int WebSocketProtocol::sendableCloseCode(int code) {
    return isValidCloseCode(code) ? code : closeNormal;
}

QByteArray WebSocketProtocol::closeReason(QByteArrayView reason, qsizetype limit) {
    qsizetype end = qMin(limit, reason.size());
    // Step back over continuation bytes (10xxxxxx) to the start of the character the limit cuts.
    if (end < reason.size()) {
        while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) {
            --end;
        }
    }
    const QByteArrayView cut = reason.first(end);
    return isUtf8(cut) ? cut.toByteArray() : QByteArray();
}

QByteArray WebSocketProtocol::closePayload(int code) {
    QByteArray payload(2, '\0');
    payload[0] = static_cast<char>((code >> 8) & 0xFF);
    payload[1] = static_cast<char>(code & 0xFF);
    return payload;
}

} // namespace vl
