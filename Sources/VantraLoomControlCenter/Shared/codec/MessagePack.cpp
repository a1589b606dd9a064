#include "Shared/codec/MessagePack.h"

#include <QtEndian>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

namespace vl {

namespace {

constexpr quint64 maximumLength = 4294967295u;

// Up-front reservation for an array or a map is bounded by the bytes left (every element takes at
// least one byte, every entry two) and by this cap, so nested headers that each claim the rest of
// the input cannot multiply the reservation; longer ones grow as their elements actually arrive.
constexpr qsizetype maximumReservation = 1024;

// Loads of 8, 4 and 2 bytes in the machine's order. Short texts are read as a few whole words,
// never assembled byte by byte into one (a processor cannot forward such partial writes to a load).
quint64 load64(const char* bytes) {
    quint64 word;
    std::memcpy(&word, bytes, 8);
    return word;
}
quint64 load32(const char* bytes) {
    quint32 word;
    std::memcpy(&word, bytes, 4);
    return word;
}
quint64 load16(const char* bytes) {
    quint16 word;
    std::memcpy(&word, bytes, 2);
    return word;
}

// Whether two texts of `length` bytes, at least 1, are the same: a word at a time, the last word
// overlapping the one before it.
bool sameBytes(const char* a, const char* b, qsizetype length) {
    if (length >= 8) {
        quint64 difference = load64(a + length - 8) ^ load64(b + length - 8);
        for (qsizetype i = 0; i + 8 <= length; i += 8) {
            difference |= load64(a + i) ^ load64(b + i);
        }
        return difference == 0;
    }
    if (length >= 4) {
        return ((load32(a) ^ load32(b)) | (load32(a + length - 4) ^ load32(b + length - 4))) == 0;
    }
    if (length >= 2) {
        return ((load16(a) ^ load16(b)) | (load16(a + length - 2) ^ load16(b + length - 2))) == 0;
    }
    return a[0] == b[0];
}

// Multiply-and-mix over the same words; texts of different lengths start from different seeds.
size_t hashBytes(const char* bytes, qsizetype length) {
    quint64 hash = quint64(length) * 0x9e3779b97f4a7c15ull;
    const auto mix = [&hash](quint64 word) {
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 32;
    };
    if (length >= 8) {
        qsizetype i = 0;
        for (; i + 8 <= length; i += 8) {
            mix(load64(bytes + i));
        }
        if (i < length) {
            mix(load64(bytes + length - 8));
        }
    } else if (length >= 4) {
        mix(load32(bytes) | load32(bytes + length - 4) << 32);
    } else if (length >= 2) {
        mix(load16(bytes) | load16(bytes + length - 2) << 16);
    } else if (length == 1) {
        mix(uchar(bytes[0]));
    }
    return size_t(hash);
}

// Map keys are the protocol's small, fixed vocabulary ("t", "sessionId", "cols"), repeated in
// every record of every message. Each distinct short ASCII key is converted once per process and
// kept for good; a QString over such text is raw data without a reference count, so handing it to
// a map entry and dropping it again costs no allocation and no atomic operation. The table only
// ever grows, up to a fixed number of keys (a peer that sends made-up keys fills it once and then
// gets the ordinary path), and any thread may use it: a key is written before a slot is pointed
// at it by compare-and-swap, and slots are read with acquire loads.
class KeyTable {
public:
    static constexpr qsizetype longestKey = 32;

    // The shared text of `utf8`, or a null QString when it is not a key the table keeps.
    static QString find(QByteArrayView utf8) {
        const qsizetype length = utf8.size();
        if (length == 0 || length > longestKey) {
            return QString();
        }
        const size_t hash = hashBytes(utf8.data(), length);
        const Key* created = nullptr;
        for (size_t probe = 0; probe < maximumProbes; ++probe) {
            std::atomic<const Key*>& slot = s_slots[(hash + probe) & (slotCount - 1)];
            const Key* key = slot.load(std::memory_order_acquire);
            if (!key) {
                if (!created) {
                    created = create(utf8);
                    if (!created) {
                        return QString();
                    }
                }
                if (slot.compare_exchange_strong(key, created, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
                    return created->text();
                }
                // Another thread took the slot first: `key` is now its entry. Ours stays unused.
            }
            if (key->length == length && sameBytes(key->utf8, utf8.data(), length)) {
                return key->text();
            }
        }
        return QString();
    }

private:
    static constexpr int maximumKeys = 1024;
    static constexpr size_t slotCount = 2048;
    static constexpr size_t maximumProbes = 8;

    struct Key {
        qsizetype length;
        char utf8[longestKey];
        char16_t utf16[longestKey + 1];
        QString text() const { return QString(QString::DataPointer::fromRawData(utf16, length)); }
    };

    // Null when `utf8` is not ASCII or the table is full.
    static const Key* create(QByteArrayView utf8) {
        uchar highBits = 0;
        for (char byte : utf8) {
            highBits |= uchar(byte);
        }
        if ((highBits & 0x80) != 0 || s_count.load(std::memory_order_relaxed) >= maximumKeys) {
            return nullptr;
        }
        const int index = s_count.fetch_add(1, std::memory_order_relaxed);
        if (index >= maximumKeys) {
            return nullptr;
        }
        Key& key = s_keys[index];
        key.length = utf8.size();
        for (qsizetype i = 0; i < utf8.size(); ++i) {
            key.utf8[i] = utf8[i];
            key.utf16[i] = char16_t(uchar(utf8[i]));
        }
        key.utf16[utf8.size()] = 0;
        return &key;
    }

    static inline Key s_keys[maximumKeys] = {};
    static inline std::atomic<const Key*> s_slots[slotCount] = {};
    static inline std::atomic<int> s_count = 0;
};

// Strict UTF-8 to UTF-16. False for anything ill-formed: a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate, a code point past U+10FFFF. A byte-order mark is an
// ordinary character and stays. `out` needs room for `length` units, which is always enough.
bool utf8ToUtf16(const uchar* in, qsizetype length, char16_t* out, qsizetype& written) {
    const uchar* const end = in + length;
    char16_t* const start = out;
    auto continuation = [](uchar byte) { return (byte & 0xc0) == 0x80; };
    while (in != end) {
        // Runs of ASCII, nearly all protocol text, eight bytes at a time.
        while (end - in >= 8) {
            quint64 word;
            std::memcpy(&word, in, 8);
            if ((word & 0x8080808080808080ull) != 0) {
                break;
            }
            for (int i = 0; i < 8; ++i) {
                out[i] = in[i];
            }
            in += 8;
            out += 8;
        }
        if (in == end) {
            break;
        }
        const uchar lead = *in;
        const qsizetype left = end - in;
        if (lead < 0x80) {
            *out++ = lead;
            in += 1;
        } else if (lead < 0xc2) {
            // A continuation byte, or the lead of an overlong two-byte form.
            return false;
        } else if (lead < 0xe0) {
            if (left < 2 || !continuation(in[1])) {
                return false;
            }
            *out++ = char16_t((lead & 0x1f) << 6 | (in[1] & 0x3f));
            in += 2;
        } else if (lead < 0xf0) {
            // E0 needs A0 or more (else overlong); ED at most 9F (else a surrogate).
            const uchar low = lead == 0xe0 ? 0xa0 : 0x80;
            const uchar high = lead == 0xed ? 0x9f : 0xbf;
            if (left < 3 || in[1] < low || in[1] > high || !continuation(in[2])) {
                return false;
            }
            *out++ = char16_t((lead & 0x0f) << 12 | (in[1] & 0x3f) << 6 | (in[2] & 0x3f));
            in += 3;
        } else if (lead < 0xf5) {
            // F0 needs 90 or more (else overlong); F4 at most 8F (else past U+10FFFF).
            const uchar low = lead == 0xf0 ? 0x90 : 0x80;
            const uchar high = lead == 0xf4 ? 0x8f : 0xbf;
            if (left < 4 || in[1] < low || in[1] > high || !continuation(in[2]) || !continuation(in[3])) {
                return false;
            }
            const char32_t codePoint = char32_t(lead & 0x07) << 18 | char32_t(in[1] & 0x3f) << 12 |
                                       char32_t(in[2] & 0x3f) << 6 | (in[3] & 0x3f);
            *out++ = char16_t(0xd800 | (codePoint - 0x10000) >> 10);
            *out++ = char16_t(0xdc00 | (codePoint & 0x3ff));
            in += 4;
        } else {
            return false;
        }
    }
    written = out - start;
    return true;
}

// The texts of one message, written side by side into shared blocks: one allocation per block
// instead of one per text. A text holds a reference to its block as any QString holds its buffer,
// so a block lives until its last text is gone; changing a text copies it out first while the
// block is shared. A block is never larger than what the rest of the message can fill (a text
// takes at most one unit per byte, and its header pays for the terminating null), so a small
// message keeps no more memory than it did with a buffer per text. Long texts, which would waste
// a block's tail, get a buffer of their own. The references are counted without atomic
// operations: until the decoded map is handed out, only the decoding thread can see the texts.
class TextBlocks {
public:
    TextBlocks() = default;
    TextBlocks(const TextBlocks&) = delete;
    TextBlocks& operator=(const TextBlocks&) = delete;
    ~TextBlocks() { release(); }

    // The UTF-8 `bytes` as text; `available` counts the bytes from `bytes` to the end of the
    // message. Throws invalidUTF8.
    QString take(const uchar* bytes, qsizetype length, qsizetype available) {
        if (length == 0) {
            return QString(0, Qt::Uninitialized);
        }
        if (length > longestSharedText) {
            QString text(length, Qt::Uninitialized);
            qsizetype written = 0;
            if (!utf8ToUtf16(bytes, length, reinterpret_cast<char16_t*>(text.data()), written)) {
                throw MessagePackError::invalidUTF8();
            }
            text.truncate(written);
            return text;
        }
        // One more unit for the terminating null that QString keeps after its text.
        if (m_blockEnd - m_next < length + 1) {
            startBlock(qMin(blockUnits, available + 1));
        }
        qsizetype written = 0;
        if (!utf8ToUtf16(bytes, length, m_next, written)) {
            throw MessagePackError::invalidUTF8();
        }
        m_next[written] = 0;
        m_block->ref_.storeRelaxed(m_block->ref_.loadRelaxed() + 1);
        QString text(QString::DataPointer(m_block, m_next, written));
        m_next += written + 1;
        return text;
    }

private:
    using Block = QTypedArrayData<char16_t>;
    static constexpr qsizetype blockUnits = 1016;
    static constexpr qsizetype longestSharedText = 255;

    void startBlock(qsizetype units) {
        release();
        auto [block, data] = Block::allocate(units);
        Q_CHECK_PTR(block);
        m_block = block;
        m_next = data;
        m_blockEnd = data + block->allocatedCapacity();
    }

    // Drops the decoder's own reference; the texts keep theirs.
    void release() {
        if (m_block && !m_block->deref()) {
            Block::deallocate(m_block);
        }
        m_block = nullptr;
    }

    Block* m_block = nullptr;
    char16_t* m_next = nullptr;
    char16_t* m_blockEnd = nullptr;
};

class Decoder {
public:
    explicit Decoder(QByteArrayView data)
        : m_position(reinterpret_cast<const uchar*>(data.data())), m_end(m_position + data.size()) {}

    // The top-level value, which must be a map and end the input; a map is handed out as it was
    // built, without a copy.
    MessagePackValue::Map readTopLevelMap() {
        std::optional<MessagePackValue::Map> map;
        const quint8 format = m_position != m_end ? *m_position : 0;
        if (format >= 0x80 && format <= 0x8f) {
            ++m_position;
            map = readMap(format & 0x0f, 0);
        } else if (format == 0xde) {
            ++m_position;
            map = readMap(readBigEndian<quint16>(), 0);
        } else if (format == 0xdf) {
            ++m_position;
            map = readMap(readBigEndian<quint32>(), 0);
        } else {
            readValue(0);
        }
        if (m_position != m_end) {
            throw MessagePackError::trailingBytes();
        }
        if (!map) {
            throw MessagePackError::invalidMapKey();
        }
        return std::move(*map);
    }

    MessagePackValue readValue(int depth) {
        const quint8 format = readByte();
        if (format <= 0x7f) {
            return MessagePackValue::fromUInt(format);
        }
        if (format >= 0xe0) {
            return MessagePackValue::fromInt(qint8(format));
        }
        if (format <= 0x8f) {
            return MessagePackValue::fromMap(readMap(format & 0x0f, depth));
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
            return MessagePackValue::fromMap(readMap(readBigEndian<quint16>(), depth));
        case 0xdf:
            return MessagePackValue::fromMap(readMap(readBigEndian<quint32>(), depth));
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
        const uchar* bytes = reinterpret_cast<const uchar*>(readBytes(length));
        return m_texts.take(bytes, qsizetype(length), m_end - bytes);
    }

    MessagePackValue readString(quint64 length) { return MessagePackValue::fromString(readText(length)); }

    // A map key: the string formats are read straight into text; anything else is read as a value
    // first (so its own errors come first) and then refused.
    QString readKey(int depth, quint64 index) {
        if (m_position != m_end) {
            const quint8 format = *m_position;
            if (format >= 0xa0 && format <= 0xbf) {
                ++m_position;
                const quint64 length = format & 0x1f;
                if (length <= remaining() && length > 0) {
                    const char* bytes = reinterpret_cast<const char*>(m_position);
                    // Records of one list have the same keys in the same places: the key at this
                    // place in the previous map is the first guess.
                    RecentKey& recent = m_recentKeys[index % recentKeyCount];
                    if (recent.length == qsizetype(length) &&
                        sameBytes(recent.bytes, bytes, qsizetype(length))) {
                        m_position += length;
                        return recent.text;
                    }
                    QString key = KeyTable::find(QByteArrayView(bytes, qsizetype(length)));
                    if (!key.isNull()) {
                        recent = {bytes, qsizetype(length), key};
                        m_position += length;
                        return key;
                    }
                }
                return readText(length);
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
            elements.emplaceBack(NextValue{this, depth});
        }
        return MessagePackValue::fromArray(std::move(elements));
    }

    // Read the next key or value where one is being constructed: handed to a container's emplace,
    // they are built straight in the container's slot instead of being moved there.
    struct NextKey {
        Decoder* decoder;
        int depth;
        quint64 index;
        operator QString() const { return decoder->readKey(depth, index); }
    };
    struct NextValue {
        Decoder* decoder;
        int depth;
        operator MessagePackValue() const { return decoder->readValue(depth); }
    };

    MessagePackValue::Map readMap(quint64 count, int depth) {
        enter(depth);
        if (count > remaining() / 2) {
            throw MessagePackError::unexpectedEnd();
        }
        // Entries are appended as they come and sorted once at the end (our own encoder already
        // writes them in order, so that is only a check); a repeated key keeps the later value.
        QList<MessagePackValue::Map::Entry> entries;
        entries.reserve(qsizetype(qMin<quint64>(count, maximumReservation)));
        for (quint64 i = 0; i < count; ++i) {
            // The key is read first: an entry's members are initialised in order.
            entries.emplaceBack(NextKey{this, depth, i}, NextValue{this, depth});
        }
        return MessagePackValue::Map::fromEntries(std::move(entries));
    }

    MessagePackValue readFixExtension1(quint8 prefix) {
        const quint8 type = readByte();
        const quint8 data = readByte();
        if (type == 0 && data == 0) {
            return MessagePackValue::null();
        }
        throw MessagePackError::unsupportedType(prefix);
    }

    // Only keys from the shared table, whose texts cost nothing to copy.
    struct RecentKey {
        const char* bytes = nullptr;
        qsizetype length = 0;
        QString text;
    };
    static constexpr quint64 recentKeyCount = 16;

    const uchar* m_position;
    const uchar* m_end;
    TextBlocks m_texts;
    RecentKey m_recentKeys[recentKeyCount];
};

// The encoder's bytes seen as plain memory: room is made ahead, in steps that grow with the
// output, and the bytes are cut back to what was written when the outermost write returns or
// throws (a throw leaves the partial encoding, as documented).
class Output {
public:
    explicit Output(QByteArray& bytes) : m_bytes(bytes), m_length(bytes.size()), m_limit(bytes.size()) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        // Only cuts back what it grew, so it never allocates (and may run while a throw unwinds).
        if (m_data) {
            m_bytes.resize(m_length);
        }
    }

    // At least `count` writable bytes at the end of what was written.
    char* room(qsizetype count) {
        if (m_limit - m_length < count) {
            grow(count);
        }
        return m_data + m_length;
    }
    void advance(qsizetype count) { m_length += count; }

    void byte(quint8 value) {
        *room(1) = char(value);
        ++m_length;
    }
    // A format byte followed by a big-endian number.
    template <typename T> void formatAndNumber(quint8 format, T value) {
        char* out = room(1 + qsizetype(sizeof(T)));
        out[0] = char(format);
        qToBigEndian(value, out + 1);
        m_length += 1 + qsizetype(sizeof(T));
    }

private:
    void grow(qsizetype count) {
        m_bytes.resize(qMax(m_length + count, 2 * m_length + 64));
        m_data = m_bytes.data();
        m_limit = m_bytes.size();
    }

    QByteArray& m_bytes;
    char* m_data = nullptr;
    qsizetype m_length;
    qsizetype m_limit;
};

void writeValue(Output& out, const MessagePackValue& value);

// The 8-bit form is skipped when format8 is 0 (arrays and maps have none).
void writeLengthHeader(Output& out, quint64 length, quint8 format8, quint8 format16, quint8 format32) {
    if (format8 != 0 && length <= 0xff) {
        out.formatAndNumber(format8, quint8(length));
    } else if (length <= 0xffff) {
        out.formatAndNumber(format16, quint16(length));
    } else if (length <= maximumLength) {
        out.formatAndNumber(format32, quint32(length));
    } else {
        throw MessagePackError::lengthOverflow();
    }
}

void writeUnsigned(Output& out, quint64 value) {
    if (value <= 0x7f) {
        out.byte(quint8(value));
    } else if (value <= 0xff) {
        out.formatAndNumber(0xcc, quint8(value));
    } else if (value <= 0xffff) {
        out.formatAndNumber(0xcd, quint16(value));
    } else if (value <= 0xffffffffu) {
        out.formatAndNumber(0xce, quint32(value));
    } else {
        out.formatAndNumber(0xcf, value);
    }
}

void writeSigned(Output& out, qint64 value) {
    if (value >= 0) {
        writeUnsigned(out, quint64(value));
    } else if (value >= -32) {
        out.byte(quint8(value));
    } else if (value >= -128) {
        out.formatAndNumber(0xd0, quint8(value));
    } else if (value >= -32768) {
        out.formatAndNumber(0xd1, quint16(value));
    } else if (value >= -2147483648LL) {
        out.formatAndNumber(0xd2, quint32(value));
    } else {
        out.formatAndNumber(0xd3, quint64(value));
    }
}

// UTF-16 to UTF-8 as QString::toUtf8 writes it: a surrogate without its partner becomes '?'.
// `out` needs room for three bytes per unit. Returns the number of bytes written.
qsizetype utf16ToUtf8(const char16_t* in, qsizetype units, char* out) {
    char* const start = out;
    qsizetype i = 0;
    while (i < units) {
        // Runs of ASCII, nearly all protocol text, four units at a time.
        while (units - i >= 4) {
            quint64 word;
            std::memcpy(&word, in + i, 8);
            if ((word & 0xff80ff80ff80ff80ull) != 0) {
                break;
            }
            for (int k = 0; k < 4; ++k) {
                out[k] = char(in[i + k]);
            }
            i += 4;
            out += 4;
        }
        if (i == units) {
            break;
        }
        const char16_t unit = in[i++];
        if (unit < 0x80) {
            *out++ = char(unit);
        } else if (unit < 0x800) {
            *out++ = char(0xc0 | unit >> 6);
            *out++ = char(0x80 | (unit & 0x3f));
        } else if (QChar::isHighSurrogate(unit) && i < units && QChar::isLowSurrogate(in[i])) {
            const char32_t codePoint = QChar::surrogateToUcs4(unit, in[i++]);
            *out++ = char(0xf0 | codePoint >> 18);
            *out++ = char(0x80 | (codePoint >> 12 & 0x3f));
            *out++ = char(0x80 | (codePoint >> 6 & 0x3f));
            *out++ = char(0x80 | (codePoint & 0x3f));
        } else if (QChar::isSurrogate(unit)) {
            *out++ = '?';
        } else {
            *out++ = char(0xe0 | unit >> 12);
            *out++ = char(0x80 | (unit >> 6 & 0x3f));
            *out++ = char(0x80 | (unit & 0x3f));
        }
    }
    return out - start;
}

// Texts up to this many units are converted straight into the output.
constexpr qsizetype longestDirectText = 16384;

// The bytes of a string header for a text of `length` UTF-8 bytes.
qsizetype stringHeaderSize(quint64 length) {
    return length <= 31 ? 1 : length <= 0xff ? 2 : length <= 0xffff ? 3 : 5;
}

void writeString(Output& out, const QString& text) {
    const char16_t* units = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype count = text.size();
    if (count > longestDirectText) {
        // Room for three bytes a unit would be too much to ask for: convert it on its own.
        const QByteArray utf8 = text.toUtf8();
        writeLengthHeader(out, quint64(utf8.size()), 0xd9, 0xda, 0xdb);
        std::memcpy(out.room(utf8.size()), utf8.constData(), size_t(utf8.size()));
        out.advance(utf8.size());
        return;
    }
    // A text is converted straight into the output behind the header that its length would need
    // if it were all ASCII (it nearly always is); in the rare case that the UTF-8 needs a longer
    // header, the bytes move up.
    const qsizetype guessed = stringHeaderSize(quint64(count));
    char* start = out.room(5 + 3 * count);
    const qsizetype length = utf16ToUtf8(units, count, start + guessed);
    const qsizetype header = stringHeaderSize(quint64(length));
    if (header != guessed) {
        std::memmove(start + header, start + guessed, size_t(length));
    }
    if (header == 1) {
        start[0] = char(0xa0 | length);
    } else if (header == 2) {
        start[0] = char(0xd9);
        start[1] = char(length);
    } else if (header == 3) {
        start[0] = char(0xda);
        qToBigEndian(quint16(length), start + 1);
    } else {
        start[0] = char(0xdb);
        qToBigEndian(quint32(length), start + 1);
    }
    out.advance(header + length);
}

void writeMapEntries(Output& out, const MessagePackValue::Map& map) {
    if (map.size() <= 15) {
        out.byte(quint8(0x80 | map.size()));
    } else {
        writeLengthHeader(out, quint64(map.size()), 0, 0xde, 0xdf);
    }
    for (const MessagePackValue::Map::Entry& entry : map.entries()) {
        writeString(out, entry.key);
        writeValue(out, entry.value);
    }
}

void writeValue(Output& out, const MessagePackValue& value) {
    switch (value.kind()) {
    case MessagePackValue::Kind::Bool:
        out.byte(*value.asBool() ? 0xc3 : 0xc2);
        return;
    case MessagePackValue::Kind::Int:
        writeSigned(out, *value.asInt());
        return;
    case MessagePackValue::Kind::UInt:
        writeUnsigned(out, *value.asUInt());
        return;
    case MessagePackValue::Kind::Double:
        out.formatAndNumber(0xcb, std::bit_cast<quint64>(*value.asDouble()));
        return;
    case MessagePackValue::Kind::String:
        writeString(out, *value.asString());
        return;
    case MessagePackValue::Kind::Binary: {
        const QByteArray& bytes = *value.asBinary();
        writeLengthHeader(out, quint64(bytes.size()), 0xc4, 0xc5, 0xc6);
        if (!bytes.isEmpty()) {
            std::memcpy(out.room(bytes.size()), bytes.constData(), size_t(bytes.size()));
            out.advance(bytes.size());
        }
        return;
    }
    case MessagePackValue::Kind::Array: {
        const MessagePackValue::Array& elements = *value.asArray();
        if (elements.size() <= 15) {
            out.byte(quint8(0x90 | elements.size()));
        } else {
            writeLengthHeader(out, quint64(elements.size()), 0, 0xdc, 0xdd);
        }
        for (const MessagePackValue& element : elements) {
            writeValue(out, element);
        }
        return;
    }
    case MessagePackValue::Kind::Map:
        writeMapEntries(out, *value.asMap());
        return;
    case MessagePackValue::Kind::Null:
        out.byte(0xc0);
        return;
    }
}

} // namespace

void MessagePack::Encoder::write(const MessagePackValue& value) {
    Output out(m_output);
    writeValue(out, value);
}

void MessagePack::Encoder::writeMap(const MessagePackValue::Map& map) {
    Output out(m_output);
    writeMapEntries(out, map);
}

MessagePackValue::Map MessagePack::decodeMap(QByteArrayView data) {
    return Decoder(data).readTopLevelMap();
}

} // namespace vl
