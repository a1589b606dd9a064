#include "platform/JsonWriter.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace vl {

namespace {

class Writer {
public:
    explicit Writer(JsonWriter::Options options) : m_options(options) {}

    bool value(const QJsonValue& v, int depth) {
        switch (v.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            m_out += "null";
            return true;
        case QJsonValue::Bool:
            m_out += v.toBool() ? "true" : "false";
            return true;
        case QJsonValue::Double:
            return number(v);
        case QJsonValue::String:
            m_out += JsonWriter::quoted(v.toString());
            return true;
        case QJsonValue::Array:
            return array(v.toArray(), depth);
        case QJsonValue::Object:
            return object(v.toObject(), depth);
        }
        return false;
    }

    QByteArray take() { return std::move(m_out); }

private:
    bool number(const QJsonValue& v) {
        // A value stored as an integer keeps every digit, even beyond 2^53.
        const QVariant variant = v.toVariant();
        if (variant.typeId() == QMetaType::LongLong || variant.typeId() == QMetaType::Int) {
            m_out += QByteArray::number(variant.toLongLong());
            return true;
        }
        const double d = v.toDouble();
        if (!std::isfinite(d)) {
            return false;
        }
        if (d == std::trunc(d) && std::fabs(d) < 1e15) {
            m_out += QByteArray::number(static_cast<qint64>(d));
        } else {
            m_out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        }
        return true;
    }

    bool array(const QJsonArray& a, int depth) {
        if (a.isEmpty()) {
            m_out += "[]";
            return true;
        }
        m_out += '[';
        bool first = true;
        for (const QJsonValue& element : a) {
            separator(first, depth + 1);
            if (!value(element, depth + 1)) {
                return false;
            }
        }
        close(']', depth);
        return true;
    }

    bool object(const QJsonObject& o, int depth) {
        if (o.isEmpty()) {
            m_out += "{}";
            return true;
        }
        QStringList keys = o.keys();
        if (m_options.sortedKeys) {
            // Code-point order, which differs from UTF-16 order only above U+FFFF.
            std::sort(keys.begin(), keys.end(),
                      [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
        }
        m_out += '{';
        bool first = true;
        for (const QString& key : std::as_const(keys)) {
            separator(first, depth + 1);
            m_out += JsonWriter::quoted(key);
            m_out += m_options.prettyPrinted ? " : " : ":";
            if (!value(o.value(key), depth + 1)) {
                return false;
            }
        }
        close('}', depth);
        return true;
    }

    void separator(bool& first, int depth) {
        if (!first) {
            m_out += ',';
        }
        first = false;
        newline(depth);
    }

    void close(char bracket, int depth) {
        newline(depth);
        m_out += bracket;
    }

    void newline(int depth) {
        if (m_options.prettyPrinted) {
            m_out += '\n';
            m_out += QByteArray(2 * depth, ' ');
        }
    }

    JsonWriter::Options m_options;
    QByteArray m_out;
};

} // namespace

std::optional<QByteArray> JsonWriter::write(const QJsonValue& value, Options options) {
    Writer writer(options);
    if (!writer.value(value, 0)) {
        return std::nullopt;
    }
    return writer.take();
}

QByteArray JsonWriter::quoted(const QString& text) {
    static const char hex[] = "0123456789abcdef";
    const auto escape = [](QByteArray& out, char16_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += hex[(unit >> shift) & 0xF];
        }
    };
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    // Text beyond ASCII goes out raw, in runs; a surrogate without its partner has no UTF-8 form
    // and goes out as its escape, so that what was read is what is written.
    qsizetype run = -1;
    const auto flush = [&](qsizetype end) {
        if (run >= 0) {
            out += QStringView(text).sliced(run, end - run).toUtf8();
            run = -1;
        }
    };
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit >= 0x80) {
            if (QChar::isHighSurrogate(unit) && i + 1 < size &&
                QChar::isLowSurrogate(text.at(i + 1).unicode())) {
                run = run < 0 ? i : run;
                ++i;
            } else if (QChar::isSurrogate(unit)) {
                flush(i);
                escape(out, unit);
            } else {
                run = run < 0 ? i : run;
            }
            continue;
        }
        flush(i);
        switch (unit) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (unit < 0x20) {
                escape(out, unit);
            } else {
                out += static_cast<char>(unit);
            }
        }
    }
    flush(size);
    out += '"';
    return out;
}

} // namespace vl
