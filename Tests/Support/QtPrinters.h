#pragma once

// Readable GoogleTest output for Qt values: failures show the text, not the bytes of the object.
#include <QByteArray>
#include <QString>
#include <QUuid>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << "0x" << bytes.toHex().toStdString();
}
inline void PrintTo(const QUuid& id, std::ostream* out) {
    *out << id.toString().toStdString();
}
