#pragma once

#include <QString>

namespace vl {

// The application font: the desktop's own, with a Simplified Chinese family named in it. Qt
// otherwise draws each Han character from the first fallback font that has it, which depends on
// the fonts installed and on the locale: a bold text could mix bold and regular characters, some
// in Japanese glyph forms. Named in the font, that one family draws every Han character of the
// application's (Simplified Chinese) texts, in the weight asked for; Latin text keeps the
// desktop's family unless that family is itself a CJK font.
class ApplicationFont {
public:
    static inline const QString hanFamily = QStringLiteral("Noto Sans CJK SC");

    // Names hanFamily in the application font when it is installed; without it the font stays as
    // the desktop set it. Called once, right after the application object is made, before any
    // window.
    static void apply();

    ApplicationFont() = delete;
};

} // namespace vl
