#include "platform/HtmlCharset.h"

#include "platform/CharsetConverter.h"

#include <QList>

#include <array>

namespace vl {

namespace {

bool isSpace(char byte) {
    return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

char lower(char byte) {
    return byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : byte;
}

bool isLetter(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

bool startsWithNoCase(QByteArrayView bytes, qsizetype at, QByteArrayView prefix) {
    if (at + prefix.size() > bytes.size()) {
        return false;
    }
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (lower(bytes[at + i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

struct Attribute {
    QByteArray name;
    QByteArray value;
};

// Reads one attribute of a tag from `at` on, as the HTML prescan does: names and values
// lower-cased, values quoted or bare. None at the tag's end, and when the bytes run out (then
// `at` is past the end).
std::optional<Attribute> nextAttribute(QByteArrayView bytes, qsizetype& at) {
    const qsizetype end = bytes.size();
    while (at < end && (isSpace(bytes[at]) || bytes[at] == '/')) {
        ++at;
    }
    if (at >= end || bytes[at] == '>') {
        return std::nullopt;
    }
    Attribute attribute;
    for (;; ++at) {
        if (at >= end) {
            return std::nullopt;
        }
        const char byte = bytes[at];
        if (byte == '=' && !attribute.name.isEmpty()) {
            break;
        }
        if (isSpace(byte)) {
            while (at < end && isSpace(bytes[at])) {
                ++at;
            }
            if (at >= end) {
                return std::nullopt;
            }
            if (bytes[at] != '=') {
                return attribute;
            }
            break;
        }
        if (byte == '/' || byte == '>') {
            return attribute;
        }
        attribute.name += lower(byte);
    }
    // At the "=".
    ++at;
    while (at < end && isSpace(bytes[at])) {
        ++at;
    }
    if (at >= end) {
        return std::nullopt;
    }
    const char quote = bytes[at];
    if (quote == '"' || quote == '\'') {
        for (++at; at < end; ++at) {
            if (bytes[at] == quote) {
                ++at;
                return attribute;
            }
            attribute.value += lower(bytes[at]);
        }
        return std::nullopt;
    }
    if (quote == '>') {
        return attribute;
    }
    for (; at < end; ++at) {
        if (isSpace(bytes[at]) || bytes[at] == '>') {
            return attribute;
        }
        attribute.value += lower(bytes[at]);
    }
    return std::nullopt;
}

// The charset named in the content of a <meta http-equiv="Content-Type">: "text/html;
// charset=iso-8859-1" gives "iso-8859-1".
std::optional<QByteArray> charsetOfContent(const QByteArray& content) {
    qsizetype at = 0;
    for (;;) {
        const qsizetype found = content.indexOf("charset", at);
        if (found < 0) {
            return std::nullopt;
        }
        at = found + 7;
        while (at < content.size() && isSpace(content[at])) {
            ++at;
        }
        if (at < content.size() && content[at] == '=') {
            break;
        }
    }
    ++at;
    while (at < content.size() && isSpace(content[at])) {
        ++at;
    }
    if (at >= content.size()) {
        return std::nullopt;
    }
    const char quote = content[at];
    if (quote == '"' || quote == '\'') {
        const qsizetype close = content.indexOf(quote, at + 1);
        if (close < 0) {
            return std::nullopt;
        }
        return content.mid(at + 1, close - at - 1);
    }
    qsizetype stop = at;
    while (stop < content.size() && !isSpace(content[stop]) && content[stop] != ';') {
        ++stop;
    }
    return content.mid(at, stop - at);
}

// The charset label of the first <meta> among the first 1,024 bytes that declares one.
std::optional<QByteArray> metaCharset(QByteArrayView page) {
    const QByteArrayView bytes = page.first(std::min<qsizetype>(page.size(), 1024));
    const qsizetype end = bytes.size();
    for (qsizetype at = 0; at < end; ++at) {
        if (bytes.sliced(at).startsWith("<!--")) {
            // The dashes of "<!--" may close it too, as in "<!-->".
            const qsizetype close = bytes.indexOf("-->", at + 2);
            if (close < 0) {
                return std::nullopt;
            }
            at = close + 2;
        } else if (startsWithNoCase(bytes, at, "<meta") && at + 5 < end &&
                   (isSpace(bytes[at + 5]) || bytes[at + 5] == '/')) {
            at += 5;
            QList<QByteArray> seen;
            bool pragma = false;
            std::optional<bool> needsPragma;
            std::optional<QByteArray> charset;
            while (const std::optional<Attribute> attribute = nextAttribute(bytes, at)) {
                if (seen.contains(attribute->name)) {
                    continue;
                }
                seen << attribute->name;
                if (attribute->name == "http-equiv") {
                    pragma = pragma || attribute->value == "content-type";
                } else if (attribute->name == "content" && !charset) {
                    if ((charset = charsetOfContent(attribute->value))) {
                        needsPragma = true;
                    }
                } else if (attribute->name == "charset" && !charset) {
                    charset = attribute->value;
                    needsPragma = false;
                }
            }
            if (at >= end) {
                return std::nullopt;
            }
            if (charset && needsPragma && (!*needsPragma || pragma)) {
                return charset->trimmed();
            }
        } else if (bytes[at] == '<' && at + 1 < end &&
                   (isLetter(bytes[at + 1]) ||
                    (bytes[at + 1] == '/' && at + 2 < end && isLetter(bytes[at + 2])))) {
            // Any other tag: skip its name and its attributes, whose values may hold a ">".
            while (at < end && !isSpace(bytes[at]) && bytes[at] != '>') {
                ++at;
            }
            while (nextAttribute(bytes, at)) {
            }
            if (at >= end) {
                return std::nullopt;
            }
        } else if (bytes.sliced(at).startsWith("<!") || bytes.sliced(at).startsWith("</") ||
                   bytes.sliced(at).startsWith("<?")) {
            const qsizetype close = bytes.indexOf('>', at + 2);
            if (close < 0) {
                return std::nullopt;
            }
            at = close;
        }
    }
    return std::nullopt;
}

// The converter a label names, as browsers read labels: the Latin-1 and ASCII labels mean
// windows-1252, the GB2312 and GBK ones GB18030 (of which GBK is part), Big5 the Hong Kong
// superset; a page that could name UTF-16 in a tag is not UTF-16, so it is UTF-8.
QByteArray converterName(const QByteArray& label) {
    static const std::array<std::pair<QByteArrayView, QByteArrayView>, 37> browserLabels{{
        {"ansi_x3.4-1968", "windows-1252"},
        {"ascii", "windows-1252"},
        {"cp1252", "windows-1252"},
        {"cp819", "windows-1252"},
        {"csisolatin1", "windows-1252"},
        {"ibm819", "windows-1252"},
        {"iso-8859-1", "windows-1252"},
        {"iso-ir-100", "windows-1252"},
        {"iso8859-1", "windows-1252"},
        {"iso88591", "windows-1252"},
        {"iso_8859-1", "windows-1252"},
        {"iso_8859-1:1987", "windows-1252"},
        {"l1", "windows-1252"},
        {"latin1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"x-cp1252", "windows-1252"},
        {"x-user-defined", "windows-1252"},
        {"chinese", "GB18030"},
        {"csgb2312", "GB18030"},
        {"csiso58gb231280", "GB18030"},
        {"gb2312", "GB18030"},
        {"gb_2312", "GB18030"},
        {"gb_2312-80", "GB18030"},
        {"gbk", "GB18030"},
        {"iso-ir-58", "GB18030"},
        {"x-gbk", "GB18030"},
        {"big5", "Big5-HKSCS"},
        {"cn-big5", "Big5-HKSCS"},
        {"csbig5", "Big5-HKSCS"},
        {"x-x-big5", "Big5-HKSCS"},
        {"csunicode", "UTF-8"},
        {"iso-10646-ucs-2", "UTF-8"},
        {"ucs-2", "UTF-8"},
        {"unicode", "UTF-8"},
        {"utf-16", "UTF-8"},
        {"utf-16be", "UTF-8"},
        {"utf-16le", "UTF-8"},
    }};
    for (const auto& [name, converter] : browserLabels) {
        if (label == name) {
            return converter.toByteArray();
        }
    }
    return label;
}

// A converter for a page's text: one that reads ASCII as ASCII, as the tag that named it was
// read; not UTF-7 or the stateful ISO-2022 family, which browsers refuse.
bool suitsAPage(const CharsetConverter& converter) {
    switch (converter.type()) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_UTF8:
    case UCNV_US_ASCII:
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
        return true;
    default:
        return false;
    }
}

bool readsAsciiAsAscii(const CharsetConverter& converter) {
    static constexpr QByteArrayView probe = "<meta charset=\"x-0;\"/>";
    const std::optional<QString> text = converter.toText(probe);
    return text && *text == QLatin1String(probe.data(), probe.size());
}

} // namespace

std::optional<QString> HtmlCharset::decode(const QByteArray& page) {
    QByteArray name;
    qsizetype mark = 0;
    if (page.startsWith("\xEF\xBB\xBF")) {
        name = "UTF-8";
        mark = 3;
    } else if (page.startsWith("\xFE\xFF")) {
        name = "UTF-16BE";
        mark = 2;
    } else if (page.startsWith("\xFF\xFE")) {
        name = "UTF-16LE";
        mark = 2;
    } else if (const std::optional<QByteArray> label = metaCharset(page); label && !label->isEmpty()) {
        name = converterName(*label);
    } else {
        return std::nullopt;
    }
    // Bytes the encoding does not define become replacement characters, as a browser shows them.
    const CharsetConverter converter(name.constData(), CharsetConverter::Undefined::replace);
    if (!suitsAPage(converter) || (mark == 0 && !readsAsciiAsAscii(converter))) {
        return std::nullopt;
    }
    return converter.toText(QByteArrayView(page).sliced(mark));
}

} // namespace vl
