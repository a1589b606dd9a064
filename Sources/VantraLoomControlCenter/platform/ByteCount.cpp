#include "platform/ByteCount.h"

#include <QLocale>

namespace vl {

QString ByteCount::file(qint64 bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace vl
