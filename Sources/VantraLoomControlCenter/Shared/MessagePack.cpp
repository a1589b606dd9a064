#include "Shared/MessagePack.h"

#include <QStringDecoder>
#include <QtEndian>
#include <bit>
#include <cstring>
#include <map>

namespace vl {

namespace {

constexpr quint64 maximumLength = 4294967295u;

// Up-front reservation for an array is bounded by the bytes left (every element takes at least one
// byte) and by this cap, so nested headers that each claim the rest of the input cannot multiply
// the reservation; longer arrays grow as their elements actually arrive.
constexpr qsizetype maximumReservation = 1024;

template <typename T> void appendBigEndian(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

class Decoder {
public:
    explicit Decoder(QByteArrayView data)
        : m_position(reinterpret_cast<const uchar*>(data.data())), m_end(m_position + data.size()) {}

    bool atEnd() const { return m_position == m_end; }

    MessagePackValue readValue(int depth) {
        const quint8 format = readByte();
        if (format <= 0x7f) {
            return MessagePackValue::fromUInt(format);
        }
        if (format >= 0xe0) {
            return MessagePackValue::fromInt(qint8(format));
        }
        if (format <= 0x8f) {
            return readMap(format & 0x0f, depth);
        }
        if (format <= 0x9f) {
            return readArray(format & 0x0f, depth);
        }
        if (format <= 0xbf) {
            return readString(format & 0x1f);
        }
        switch (format) {
        case 0xc0:
            return MessagePackValue::null();
        case 0xc2:
            return MessagePackValue::fromBool(false);
        case 0xc3:
            return MessagePackValue::fromBool(true);
        case 0xc4:
            return readBinary(readBigEndian<quint8>());
        case 0xc5:
            return readBinary(readBigEndian<quint16>());
        case 0xc6:
            return readBinary(readBigEndian<quint32>());
        case 0xca:
            return MessagePackValue::fromDouble(double(std::bit_cast<float>(readBigEndian<quint32>())));
        case 0xcb:
            return MessagePackValue::fromDouble(std::bit_cast<double>(readBigEndian<quint64>()));
        case 0xcc:
            return MessagePackValue::fromUInt(readBigEndian<quint8>());
        case 0xcd:
            return MessagePackValue::fromUInt(readBigEndian<quint16>());
        case 0xce:
            return MessagePackValue::fromUInt(readBigEndian<quint32>());
        case 0xcf:
            return MessagePackValue::fromUInt(readBigEndian<quint64>());
        case 0xd0:
            return MessagePackValue::fromInt(qint8(readBigEndian<quint8>()));
        case 0xd1:
            return MessagePackValue::fromInt(qint16(readBigEndian<quint16>()));
        case 0xd2:
            return MessagePackValue::fromInt(qint32(readBigEndian<quint32>()));
        case 0xd3:
            return MessagePackValue::fromInt(qint64(readBigEndian<quint64>()));
        case 0xd4:
            return readFixExtension1(format);
        case 0xd9:
            return readString(readBigEndian<quint8>());
        case 0xda:
            return readString(readBigEndian<quint16>());
        case 0xdb:
            return readString(readBigEndian<quint32>());
        case 0xdc:
            return readArray(readBigEndian<quint16>(), depth);
        case 0xdd:
            return readArray(readBigEndian<quint32>(), depth);
        case 0xde:
            return readMap(readBigEndian<quint16>(), depth);
        case 0xdf:
            return readMap(readBigEndian<quint32>(), depth);
        default:
            // 0xc1, the ext 8/16/32 family and fixext 2/4/8/16.
            throw MessagePackError::unsupportedType(format);
        }
    }

private:
    quint64 remaining() const { return quint64(m_end - m_position); }

    quint8 readByte() {
        if (m_position == m_end) {
            throw MessagePackError::unexpectedEnd();
        }
        return *m_position++;
    }

    template <typename T> T readBigEndian() {
        if (remaining() < sizeof(T)) {
            throw MessagePackError::unexpectedEnd();
        }
        const T value = qFromBigEndian<T>(m_position);
        m_position += sizeof(T);
        return value;
    }

    const char* readBytes(quint64 count) {
        if (count > remaining()) {
            throw MessagePackError::unexpectedEnd();
        }
        const char* bytes = reinterpret_cast<const char*>(m_position);
        m_position += count;
        return bytes;
    }

    QString readText(quint64 length) {
        const char* bytes = readBytes(length);
        const QByteArrayView utf8(bytes, qsizetype(length));
        // Keys and short values repeat across the records of one message ("sessionId", "pty"):
        // they share one text instead of being converted and allocated again.
        RecentText* recent = nullptr;
        if (length <= maximumSharedLength) {
            recent = &m_recent[slot(utf8)];
            if (recent->filled && recent->utf8 == utf8) {
                return recent->text;
            }
        }
        QString text;
        if (!asciiText(utf8, text)) {
            // One pass that both checks and converts; overlong forms, surrogates and code points
            // past U+10FFFF count as errors, and a leading byte-order mark stays part of the text.
            text = m_utf8(utf8);
            if (m_utf8.hasError()) {
                throw MessagePackError::invalidUTF8();
            }
        }
        if (recent) {
            *recent = {true, utf8, text};
        }
        return text;
    }

    // Most protocol text is ASCII: widen it in one pass. False when a byte is not ASCII.
    static bool asciiText(QByteArrayView bytes, QString& text) {
        text = QString(bytes.size(), Qt::Uninitialized);
        char16_t* out = reinterpret_cast<char16_t*>(text.data());
        const uchar* in = reinterpret_cast<const uchar*>(bytes.data());
        uchar highBits = 0;
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            out[i] = in[i];
            highBits |= in[i];
        }
        return (highBits & 0x80) == 0;
    }

    // A cheap spread of short texts over the slots; a collision only costs a conversion.
    static size_t slot(QByteArrayView bytes) {
        size_t hash = size_t(bytes.size());
        if (!bytes.isEmpty()) {
            hash = hash * 31 + uchar(bytes.front());
            hash = hash * 31 + uchar(bytes.back());
            hash = hash * 31 + uchar(bytes[bytes.size() / 2]);
            hash = hash * 31 + uchar(bytes[bytes.size() / 3]);
        }
        return (hash ^ (hash >> 7)) % recentSlots;
    }

    MessagePackValue readString(quint64 length) { return MessagePackValue::fromString(readText(length)); }

    // A map key: the string formats are read straight into text; anything else is read as a value
    // first (so its own errors come first) and then refused.
    QString readKey(int depth) {
        if (m_position != m_end) {
            const quint8 format = *m_position;
            if (format >= 0xa0 && format <= 0xbf) {
                ++m_position;
                return readText(format & 0x1f);
            }
            switch (format) {
            case 0xd9:
                ++m_position;
                return readText(readBigEndian<quint8>());
            case 0xda:
                ++m_position;
                return readText(readBigEndian<quint16>());
            case 0xdb:
                ++m_position;
                return readText(readBigEndian<quint32>());
            default:
                break;
            }
        }
        readValue(depth);
        throw MessagePackError::invalidMapKey();
    }

    MessagePackValue readBinary(quint64 length) {
        const char* bytes = readBytes(length);
        return MessagePackValue::fromBinary(QByteArray(bytes, qsizetype(length)));
    }

    void enter(int& depth) {
        if (++depth > MessagePack::maximumDepth) {
            throw MessagePackError::nestingTooDeep();
        }
    }

    MessagePackValue readArray(quint64 count, int depth) {
        enter(depth);
        if (count > remaining()) {
            throw MessagePackError::unexpectedEnd();
        }
        MessagePackValue::Array elements;
        elements.reserve(qsizetype(qMin<quint64>(count, maximumReservation)));
        for (quint64 i = 0; i < count; ++i) {
            elements.append(readValue(depth));
        }
        return MessagePackValue::fromArray(std::move(elements));
    }

    MessagePackValue readMap(quint64 count, int depth) {
        enter(depth);
        if (count > remaining() / 2) {
            throw MessagePackError::unexpectedEnd();
        }
        // Built as a std::map so keys and values move in; QMap adopts it without copying.
        std::map<QString, MessagePackValue> entries;
        auto hint = entries.end();
        for (quint64 i = 0; i < count; ++i) {
            QString key = readKey(depth);
            // A repeated key keeps the later value.
            hint = entries.insert_or_assign(hint, std::move(key), readValue(depth));
            ++hint;
        }
        return MessagePackValue::fromMap(MessagePackValue::Map(std::move(entries)));
    }

    MessagePackValue readFixExtension1(quint8 prefix) {
        const quint8 type = readByte();
        const quint8 data = readByte();
        if (type == 0 && data == 0) {
            return MessagePackValue::null();
        }
        throw MessagePackError::unsupportedType(prefix);
    }

    struct RecentText {
        bool filled = false;
        QByteArrayView utf8;
        QString text;
    };
    static constexpr quint64 maximumSharedLength = 32;
    static constexpr size_t recentSlots = 64;

    const uchar* m_position;
    const uchar* m_end;
    RecentText m_recent[recentSlots];
    QStringDecoder m_utf8{QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom};
};

} // namespace

void MessagePack::Encoder::write(const MessagePackValue& value) {
    switch (value.kind()) {
    case MessagePackValue::Kind::Bool:
        m_output.append(char(*value.asBool() ? 0xc3 : 0xc2));
        return;
    case MessagePackValue::Kind::Int:
        writeSigned(*value.asInt());
        return;
    case MessagePackValue::Kind::UInt:
        writeUnsigned(*value.asUInt());
        return;
    case MessagePackValue::Kind::Double:
        m_output.append(char(0xcb));
        appendBigEndian(m_output, std::bit_cast<quint64>(*value.asDouble()));
        return;
    case MessagePackValue::Kind::String:
        writeString(*value.asString());
        return;
    case MessagePackValue::Kind::Binary: {
        const QByteArray& bytes = *value.asBinary();
        writeLengthHeader(bytes.size(), 0xc4, 0xc5, 0xc6);
        m_output.append(bytes);
        return;
    }
    case MessagePackValue::Kind::Array: {
        const MessagePackValue::Array& elements = *value.asArray();
        if (elements.size() <= 15) {
            m_output.append(char(0x90 | elements.size()));
        } else {
            writeLengthHeader(elements.size(), 0, 0xdc, 0xdd);
        }
        for (const MessagePackValue& element : elements) {
            write(element);
        }
        return;
    }
    case MessagePackValue::Kind::Map:
        writeMap(*value.asMap());
        return;
    case MessagePackValue::Kind::Null:
        m_output.append(char(0xc0));
        return;
    }
}

void MessagePack::Encoder::writeMap(const MessagePackValue::Map& map) {
    if (map.size() <= 15) {
        m_output.append(char(0x80 | map.size()));
    } else {
        writeLengthHeader(map.size(), 0, 0xde, 0xdf);
    }
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        writeString(it.key());
        write(it.value());
    }
}

void MessagePack::Encoder::writeUnsigned(quint64 value) {
    if (value <= 0x7f) {
        m_output.append(char(value));
    } else if (value <= 0xff) {
        m_output.append(char(0xcc));
        m_output.append(char(value));
    } else if (value <= 0xffff) {
        m_output.append(char(0xcd));
        appendBigEndian(m_output, quint16(value));
    } else if (value <= 0xffffffffu) {
        m_output.append(char(0xce));
        appendBigEndian(m_output, quint32(value));
    } else {
        m_output.append(char(0xcf));
        appendBigEndian(m_output, value);
    }
}

void MessagePack::Encoder::writeSigned(qint64 value) {
    if (value >= 0) {
        writeUnsigned(quint64(value));
    } else if (value >= -32) {
        m_output.append(char(quint8(value)));
    } else if (value >= -128) {
        m_output.append(char(0xd0));
        m_output.append(char(quint8(value)));
    } else if (value >= -32768) {
        m_output.append(char(0xd1));
        appendBigEndian(m_output, quint16(value));
    } else if (value >= -2147483648LL) {
        m_output.append(char(0xd2));
        appendBigEndian(m_output, quint32(value));
    } else {
        m_output.append(char(0xd3));
        appendBigEndian(m_output, quint64(value));
    }
}

void MessagePack::Encoder::writeString(const QString& value) {
    // ASCII text (nearly all protocol text) is narrowed straight into the output.
    const char16_t* units = reinterpret_cast<const char16_t*>(value.constData());
    const qsizetype length = value.size();
    char16_t highBits = 0;
    for (qsizetype i = 0; i < length; ++i) {
        highBits |= units[i];
    }
    if (highBits < 0x80) {
        if (length <= 31) {
            m_output.append(char(0xa0 | length));
        } else {
            writeLengthHeader(length, 0xd9, 0xda, 0xdb);
        }
        const qsizetype start = m_output.size();
        m_output.resize(start + length);
        char* out = m_output.data() + start;
        for (qsizetype i = 0; i < length; ++i) {
            out[i] = char(units[i]);
        }
        return;
    }
    const QByteArray utf8 = value.toUtf8();
    if (utf8.size() <= 31) {
        m_output.append(char(0xa0 | utf8.size()));
    } else {
        writeLengthHeader(utf8.size(), 0xd9, 0xda, 0xdb);
    }
    m_output.append(utf8);
}

// The 8-bit form is skipped when format8 is 0 (arrays and maps have none).
void MessagePack::Encoder::writeLengthHeader(qsizetype length, quint8 format8, quint8 format16,
                                             quint8 format32) {
    const quint64 n = quint64(length);
    if (format8 != 0 && n <= 0xff) {
        m_output.append(char(format8));
        m_output.append(char(n));
    } else if (n <= 0xffff) {
        m_output.append(char(format16));
        appendBigEndian(m_output, quint16(n));
    } else if (n <= maximumLength) {
        m_output.append(char(format32));
        appendBigEndian(m_output, quint32(n));
    } else {
        throw MessagePackError::lengthOverflow();
    }
}

MessagePackValue::Map MessagePack::decodeMap(QByteArrayView data) {
    Decoder decoder(data);
    MessagePackValue value = decoder.readValue(0);
    if (!decoder.atEnd()) {
        throw MessagePackError::trailingBytes();
    }
    const MessagePackValue::Map* map = value.asMap();
    if (!map) {
        throw MessagePackError::invalidMapKey();
    }
    return *map;
}

} // namespace vl
