#pragma once

#include <QString>

namespace vl {

// Byte counts as the user reads them next to files: decimal multiples of 1,000 ("245.3 kB").
class ByteCount {
public:
    static QString file(qint64 bytes);

    ByteCount() = delete;
};

} // namespace vl
