#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

#include <unicode/ucnv.h>

namespace vl {

// Bytes in a named character encoding read as text, through one ICU converter.
class CharsetConverter {
public:
    // What becomes of a byte sequence the encoding leaves undefined or does not allow.
    enum class Undefined {
        fail,    // the whole reading fails
        replace, // it reads as one U+FFFD, whatever the converter's own substitute is
    };

    CharsetConverter(const char* encoding, Undefined undefined);

    // False when ICU knows no such encoding.
    bool isValid() const { return m_converter != nullptr; }
    UConverterType type() const;

    // The text of `bytes`, read from the encoding's initial state; none when the converter is not
    // valid or, failing on undefined bytes, meets one.
    std::optional<QString> toText(QByteArrayView bytes) const;

private:
    std::unique_ptr<UConverter, decltype(&ucnv_close)> m_converter{nullptr, &ucnv_close};
};

} // namespace vl
