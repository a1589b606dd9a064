#include "ImageScaler.h"

#include <algorithm>

namespace vld {

void scaleDown(const std::vector<std::uint8_t>& source, int sourceWidth, int sourceHeight,
               std::vector<std::uint8_t>& target, int targetWidth, int targetHeight) {
    target.resize(static_cast<std::size_t>(targetWidth) * targetHeight * 4);
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(target.size()),
                  target.begin());
        return;
    }
    // Column spans of each target column, computed once.
    std::vector<int> columnStart(static_cast<std::size_t>(targetWidth) + 1);
    for (int x = 0; x <= targetWidth; ++x) {
        columnStart[x] = static_cast<int>(static_cast<long long>(x) * sourceWidth / targetWidth);
    }
    // Sums of the covered source rows, all four bytes per pixel so the loop stays a flat, vectorisable add.
    const std::size_t rowBytes = static_cast<std::size_t>(sourceWidth) * 4;
    std::vector<std::uint32_t> sums(rowBytes);
    for (int ty = 0; ty < targetHeight; ++ty) {
        const int y0 = static_cast<int>(static_cast<long long>(ty) * sourceHeight / targetHeight);
        const int y1 =
            std::max(y0 + 1, static_cast<int>(static_cast<long long>(ty + 1) * sourceHeight / targetHeight));
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* row = source.data() + static_cast<std::size_t>(y) * rowBytes;
            std::uint32_t* sum = sums.data();
            for (std::size_t i = 0; i < rowBytes; ++i) {
                sum[i] += row[i];
            }
        }
        std::uint8_t* out = target.data() + static_cast<std::size_t>(ty) * targetWidth * 4;
        const int rows = y1 - y0;
        for (int tx = 0; tx < targetWidth; ++tx, out += 4) {
            const int x0 = columnStart[tx];
            const int x1 = std::max(x0 + 1, columnStart[tx + 1]);
            std::uint32_t b = 0, g = 0, r = 0;
            for (const std::uint32_t* sum = sums.data() + x0 * 4; sum < sums.data() + x1 * 4; sum += 4) {
                b += sum[0];
                g += sum[1];
                r += sum[2];
            }
            // Multiplying by the reciprocal in 32.32 fixed point spares three divisions per pixel.
            const std::uint64_t count = static_cast<std::uint64_t>(rows * (x1 - x0));
            const std::uint64_t reciprocal = ((std::uint64_t(1) << 32) + count - 1) / count;
            constexpr std::uint64_t half = std::uint64_t(1) << 31;
            out[0] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (b * reciprocal + half) >> 32));
            out[1] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (g * reciprocal + half) >> 32));
            out[2] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (r * reciprocal + half) >> 32));
            out[3] = 0;
        }
    }
}

} // namespace vld
