#pragma once

// Readable GoogleTest output for Qt values: failures show the text, not the bytes of the object.
// The string printers are the shared ones of Printers.h wherever that header is present, so that
// one program never holds two different definitions.
#include <QByteArray>
#include <QString>
#include <QUuid>
#include <ostream>

#if __has_include("Support/Printers.h")
#include "Support/Printers.h"
#else
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << "0x[" << bytes.toHex(' ').toStdString() << ']';
}
#endif

inline void PrintTo(const QUuid& id, std::ostream* out) {
    *out << id.toString().toStdString();
}
