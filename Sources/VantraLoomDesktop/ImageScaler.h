#pragma once

#include <cstdint>
#include <vector>

namespace vld {

// Scales packed 4-byte pixels down by area averaging: every target pixel is the mean of the source
// pixels it covers, so thin lines and text fade rather than vanish. Equal sizes copy.
void scaleDown(const std::vector<std::uint8_t>& source, int sourceWidth, int sourceHeight,
               std::vector<std::uint8_t>& target, int targetWidth, int targetHeight);

} // namespace vld
