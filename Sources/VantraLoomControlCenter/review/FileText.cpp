#include "review/FileText.h"

#include <QStringConverter>

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace vl {

namespace {

std::optional<QString> strict(QStringConverter::Encoding encoding, QByteArrayView bytes) {
    // Keep a second mark as text: only the one already dropped is the file's.
    QStringDecoder decoder(encoding, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Converts with ICU, stopping at the first byte the encoding does not define.
std::optional<QString> convert(const char* encoding, const QByteArray& bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(encoding, &status), &ucnv_close);
    if (U_FAILURE(status) || !converter) {
        return std::nullopt;
    }
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // Every byte gives at most two UTF-16 units.
    std::vector<UChar> units(std::size_t(bytes.size()) * 2 + 1);
    const int32_t length = ucnv_toUChars(converter.get(), units.data(), int32_t(units.size()),
                                         bytes.constData(), int32_t(bytes.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return QString(reinterpret_cast<const QChar*>(units.data()), length);
}

} // namespace

std::optional<QString> FileText::detectLegacy(const QByteArray& bytes) {
    // The candidates in their default order, with the names the detector reports for each.
    struct Candidate {
        const char* converter;
        std::array<const char*, 2> detected;
    };
    static constexpr std::array<Candidate, 4> candidates{{
        {"GB18030", {"GB18030", nullptr}},
        {"Big5-HKSCS", {"Big5", nullptr}},
        {"Shift_JIS", {"Shift_JIS", nullptr}},
        {"windows-1252", {"windows-1252", "ISO-8859-1"}},
    }};
    if (bytes.size() > std::numeric_limits<int32_t>::max() / 2 - 1) {
        return std::nullopt;
    }
    std::vector<int> order;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
    if (U_SUCCESS(status) && detector) {
        ucsdet_setText(detector.get(), bytes.constData(), int32_t(bytes.size()), &status);
        int32_t count = 0;
        const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
        for (int32_t m = 0; U_SUCCESS(status) && m < count; ++m) {
            UErrorCode nameStatus = U_ZERO_ERROR;
            const char* name = ucsdet_getName(matches[m], &nameStatus);
            if (U_FAILURE(nameStatus) || !name) {
                continue;
            }
            for (int c = 0; c < int(candidates.size()); ++c) {
                for (const char* detected : candidates[std::size_t(c)].detected) {
                    if (detected && qstrcmp(detected, name) == 0 &&
                        std::find(order.begin(), order.end(), c) == order.end()) {
                        order.push_back(c);
                    }
                }
            }
        }
    }
    // Candidates the detector did not rank follow in their default order.
    for (int c = 0; c < int(candidates.size()); ++c) {
        if (std::find(order.begin(), order.end(), c) == order.end()) {
            order.push_back(c);
        }
    }
    for (int c : order) {
        if (auto text = convert(candidates[std::size_t(c)].converter, bytes)) {
            return text;
        }
    }
    return std::nullopt;
}

std::optional<QString> FileText::decode(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return QString(QLatin1String(""));
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return strict(QStringConverter::Utf8, QByteArrayView(bytes).sliced(3));
    }
    if (bytes.startsWith("\xFF\xFE")) {
        return strict(QStringConverter::Utf16LE, QByteArrayView(bytes).sliced(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        return strict(QStringConverter::Utf16BE, QByteArrayView(bytes).sliced(2));
    }
    if (QByteArrayView(bytes).first(std::min<qsizetype>(bytes.size(), 8192)).contains('\0')) {
        return std::nullopt;
    }
    if (auto text = strict(QStringConverter::Utf8, bytes)) {
        return plausible(*text) ? text : std::nullopt;
    }
    if (auto text = detectLegacy(bytes)) {
        return plausible(*text) ? text : std::nullopt;
    }
    return std::nullopt;
}

bool FileText::plausible(const QString& text) {
    qsizetype total = 0;
    qsizetype bad = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size && total < 65536; ++i) {
        char32_t scalar = text[i].unicode();
        if (QChar::isHighSurrogate(scalar) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(scalar)) {
            scalar = 0xFFFD; // a lone half is no character
        }
        ++total;
        const bool control = scalar < 0x20 && scalar != 0x09 && scalar != 0x0A && scalar != 0x0C &&
                             scalar != 0x0D && scalar != 0x1B;
        if (control || scalar == 0xFFFD) {
            ++bad;
        }
    }
    return total == 0 || double(bad) / double(total) < 0.02;
}

} // namespace vl
