#pragma once

#include <QString>

namespace vl {

// How outside text is compared: Unicode canonical equivalence, so "é" written precomposed equals
// "e" followed by a combining acute accent. (Lengths and cuts are Graphemes'.)
class UnicodeText {
public:
    UnicodeText() = delete;

    // Canonical equivalence, exact in letter case.
    static bool equal(const QString& a, const QString& b);

    // Canonical equivalence with letter case ignored (full Unicode case folding).
    static bool equalIgnoringCase(const QString& a, const QString& b);
};

} // namespace vl
