#pragma once

// Readable GoogleTest output for Qt values: failures show the text, not the bytes of the object.
#include "Support/Printers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <ostream>

inline void PrintTo(const QUuid& id, std::ostream* out) {
    *out << id.toString().toStdString();
}

inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
