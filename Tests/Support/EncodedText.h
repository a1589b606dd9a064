#pragma once

#include <QByteArray>
#include <QString>

#include <unicode/ucnv.h>

namespace vltest {

// A text in a legacy encoding, encoded with ICU so that fixtures do not depend on which codecs Qt
// was built with; empty when the encoding is unknown or cannot hold the text.
inline QByteArray encoded(const char* encoding, const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    QByteArray out(text.size() * 4 + 16, '\0');
    const int32_t length =
        ucnv_fromUChars(converter, out.data(), int32_t(out.size()),
                        reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) {
        return {};
    }
    out.truncate(length);
    return out;
}

} // namespace vltest
