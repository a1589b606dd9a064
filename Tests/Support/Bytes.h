#pragma once

#include <QByteArray>

#include <initializer_list>

namespace vltest {

// A byte string written as its byte values, as wire-format tests spell their inputs.
inline QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int value : values) {
        out.append(char(value));
    }
    return out;
}

} // namespace vltest
