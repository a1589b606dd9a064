#include "Shared/records/SessionFileChunk.h"

#include "Shared/records/ControlMessageType.h"
#include "Shared/records/RecordFields.h"

namespace vl {

bool SessionFileChunk::isAcceptableName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\')) {
        return false;
    }
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t scalar = name[i].unicode();
        if (QChar::isHighSurrogate(scalar) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(name[i].unicode(), name[i + 1].unicode());
            ++i;
        }
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            return false;
        }
    }
    return true;
}

std::optional<SessionFileChunk> SessionFileChunk::fromMessage(const ControlMessage& message) {
    if (message.type() != ControlMessageType::sessionFileResult) {
        return std::nullopt;
    }
    const MessagePackValue::Map& fields = message.fields;
    SessionFileChunk chunk;

    const std::optional<QString> name = RecordFields::string(fields, QStringLiteral("name"));
    if (!name || !isAcceptableName(*name)) {
        return std::nullopt;
    }
    chunk.name = *name;

    const std::optional<qint64> size = RecordFields::integer(fields, QStringLiteral("size"));
    if (!size || *size < 0 || *size > maximumFileSize) {
        return std::nullopt;
    }
    chunk.size = *size;

    const std::optional<QString> version = RecordFields::string(fields, QStringLiteral("version"));
    if (!version || version->isEmpty() || RecordFields::utf8Size(*version) > 256) {
        return std::nullopt;
    }
    chunk.version = *version;

    const std::optional<qint64> offset = RecordFields::integer(fields, QStringLiteral("offset"));
    if (!offset || *offset < 0 || *offset > chunk.size) {
        return std::nullopt;
    }
    chunk.offset = *offset;

    const QByteArray* data = RecordFields::binary(fields, QStringLiteral("data"));
    if (!data || data->size() > maximumChunkSize || data->size() > chunk.size - chunk.offset) {
        return std::nullopt;
    }
    chunk.data = *data;

    const std::optional<bool> eof = RecordFields::boolean(fields, QStringLiteral("eof"));
    if (!eof || *eof != (chunk.offset + chunk.data.size() == chunk.size)) {
        return std::nullopt;
    }
    // Every chunk but the last must advance the offset.
    if (!*eof && chunk.data.isEmpty()) {
        return std::nullopt;
    }
    chunk.eof = *eof;

    chunk.path = RecordFields::string(fields, QStringLiteral("path"));
    chunk.rootPath = RecordFields::string(fields, QStringLiteral("rootPath"));
    return chunk;
}

} // namespace vl
