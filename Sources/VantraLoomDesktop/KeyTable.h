#pragma once

#include <QString>
#include <cstdint>

namespace vld {

// The wire's virtual key codes (0 to 127, the other platform's US layout) as X keysyms. Codes with no
// key here (Fn, unused positions) give 0. Command maps to Control, keeping left and right.
unsigned long keysymForCode(int code);

} // namespace vld
