#pragma once

#include "Shared/codec/MessagePackError.h"
#include "Shared/codec/MessagePackValue.h"

#include <QByteArray>
#include <QByteArrayView>

namespace vl {

// The subset of MessagePack the wire protocol speaks: the encoder always picks the smallest
// encoding; the decoder reads exactly one top-level map. Stateless: any thread may use it.
class MessagePack {
public:
    // Arrays and maps may nest this deep (the top-level map counts as 1). A frame can be up to
    // 2 MiB, which would otherwise allow two million levels of recursion.
    static constexpr int maximumDepth = 256;

    class Encoder {
    public:
        // The output starts as `prefix` (a frame type byte, for example) and grows as values are
        // written.
        explicit Encoder(QByteArray prefix = {}) : m_output(std::move(prefix)) {}

        // Appends the encoding of `value`. Throws MessagePackError (lengthOverflow) for a string,
        // binary, array or map longer than 4294967295; the output then holds a partial encoding.
        void write(const MessagePackValue& value);
        void writeMap(const MessagePackValue::Map& map);

        const QByteArray& output() const& { return m_output; }
        QByteArray output() && { return std::move(m_output); }

    private:
        QByteArray m_output;
    };

    // Decodes exactly one value that must be a map and must end exactly at the end of `data`.
    // Throws MessagePackError.
    static MessagePackValue::Map decodeMap(QByteArrayView data);
};

} // namespace vl
