#pragma once

#include <QString>

namespace vl {

// Text rules shared by every feature that limits, cuts or compares outside text. Lengths count
// user-perceived characters (extended grapheme clusters), so an emoji with modifiers or a letter
// with combining marks is one character. Equality is Unicode canonical equivalence: "é" written
// precomposed equals "e" followed by a combining acute accent.
class UnicodeText {
public:
    UnicodeText() = delete;

    static qsizetype graphemeCount(const QString& text);

    // The first `count` user-perceived characters (the whole text when it is shorter); never splits a
    // surrogate pair or separates a combining mark from its base.
    static QString graphemePrefix(const QString& text, qsizetype count);

    // Canonical equivalence, exact in letter case.
    static bool equal(const QString& a, const QString& b);

    // Canonical equivalence with letter case ignored (full Unicode case folding).
    static bool equalIgnoringCase(const QString& a, const QString& b);
};

} // namespace vl
