#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vl {

// The character encoding an HTML page declares for itself, as a browser finds it: a byte-order
// mark, else a <meta charset> or <meta http-equiv="Content-Type" content="…; charset=…"> among
// its first 1,024 bytes (outside comments). Labels are read as browsers read them, so
// "iso-8859-1" and "us-ascii" are windows-1252 and "gb2312" is GBK.
class HtmlCharset {
public:
    // The page's text in the encoding it declares, bytes that encoding leaves undefined shown as
    // replacement characters; none when it declares none or one this system cannot read.
    static std::optional<QString> decode(const QByteArray& page);

    HtmlCharset() = delete;
};

} // namespace vl
