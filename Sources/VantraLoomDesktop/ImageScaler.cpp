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
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(sourceWidth) * 3);
    for (int ty = 0; ty < targetHeight; ++ty) {
        const int y0 = static_cast<int>(static_cast<long long>(ty) * sourceHeight / targetHeight);
        const int y1 =
            std::max(y0 + 1, static_cast<int>(static_cast<long long>(ty + 1) * sourceHeight / targetHeight));
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* row = source.data() + static_cast<std::size_t>(y) * sourceWidth * 4;
            std::uint32_t* sum = sums.data();
            for (int x = 0; x < sourceWidth; ++x, row += 4, sum += 3) {
                sum[0] += row[0];
                sum[1] += row[1];
                sum[2] += row[2];
            }
        }
        std::uint8_t* out = target.data() + static_cast<std::size_t>(ty) * targetWidth * 4;
        const int rows = y1 - y0;
        for (int tx = 0; tx < targetWidth; ++tx, out += 4) {
            const int x0 = columnStart[tx];
            const int x1 = std::max(x0 + 1, columnStart[tx + 1]);
            std::uint32_t b = 0, g = 0, r = 0;
            for (int x = x0; x < x1; ++x) {
                b += sums[x * 3];
                g += sums[x * 3 + 1];
                r += sums[x * 3 + 2];
            }
            const std::uint32_t count = static_cast<std::uint32_t>(rows * (x1 - x0));
            out[0] = static_cast<std::uint8_t>((b + count / 2) / count);
            out[1] = static_cast<std::uint8_t>((g + count / 2) / count);
            out[2] = static_cast<std::uint8_t>((r + count / 2) / count);
            out[3] = 0;
        }
    }
}

} // namespace vld
