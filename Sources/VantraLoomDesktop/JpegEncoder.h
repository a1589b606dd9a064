#pragma once

#include <QByteArray>
#include <cstdint>
#include <vector>

namespace vld {

// Encodes packed 4-byte pixels (blue, green, red, unused) as a baseline JPEG of the given quality
// (0 to 100). Fails with "JPEG encoder unavailable" or "JPEG encoding failed".
QByteArray jpeg(const std::vector<std::uint8_t>& pixels, int width, int height, int quality);

} // namespace vld

namespace vld {

// The helper's frames and snapshots: scaled by area averaging, then JPEG at quality 70.
QByteArray frameJpeg(const std::vector<std::uint8_t>& pixels, int width, int height, int targetWidth,
                     int targetHeight);

} // namespace vld
