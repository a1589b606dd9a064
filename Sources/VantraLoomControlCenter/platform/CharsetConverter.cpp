#include "platform/CharsetConverter.h"

#include <unicode/ucnv_cb.h>

#include <limits>
#include <vector>

namespace vl {

namespace {

void replaceUndefined(const void*, UConverterToUnicodeArgs* arguments, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* status) {
    if (reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) {
        *status = U_ZERO_ERROR;
        const UChar replacement = 0xFFFD;
        ucnv_cbToUWriteUChars(arguments, &replacement, 1, 0, status);
    }
}

} // namespace

CharsetConverter::CharsetConverter(const char* encoding, Undefined undefined) {
    UErrorCode status = U_ZERO_ERROR;
    m_converter.reset(ucnv_open(encoding, &status));
    if (U_FAILURE(status) || !m_converter) {
        m_converter.reset();
        return;
    }
    if (undefined == Undefined::fail) {
        ucnv_setToUCallBack(m_converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    } else {
        ucnv_setToUCallBack(m_converter.get(), replaceUndefined, nullptr, nullptr, nullptr, &status);
    }
    if (U_FAILURE(status)) {
        m_converter.reset();
    }
}

UConverterType CharsetConverter::type() const {
    return m_converter ? ucnv_getType(m_converter.get()) : UCNV_UNSUPPORTED_CONVERTER;
}

std::optional<QString> CharsetConverter::toText(QByteArrayView bytes) const {
    // Every byte gives at most two UTF-16 units, a replacement one.
    if (!m_converter || bytes.size() > std::numeric_limits<int32_t>::max() / 2 - 1) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::vector<UChar> units(std::size_t(bytes.size()) * 2 + 1);
    // Resets the converter first, so no state of an earlier reading carries over.
    const int32_t length = ucnv_toUChars(m_converter.get(), units.data(), int32_t(units.size()), bytes.data(),
                                         int32_t(bytes.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return QString(reinterpret_cast<const QChar*>(units.data()), length);
}

} // namespace vl
