#pragma once

#include <QFont>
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
    // The same Han characters in the family's fixed-pitch form, whose Latin letters are half as
    // wide as they are: the family named in fixed-pitch fonts (the terminal's, the code view's).
    static inline const QString fixedHanFamily = QStringLiteral("Noto Sans Mono CJK SC");

    // Names hanFamily in the application font when it is installed; without it the font stays as
    // the desktop set it. Called once, right after the application object is made, before any
    // window.
    static void apply();

    // `font` with the Simplified Chinese family `han` named in it the way apply() names hanFamily,
    // so that family draws every Han character and the font's own family everything else; the
    // font unchanged when `han` is not installed or already named. Its metrics stay those of its
    // own family, unless that family has Han characters of its own.
    static QFont withHanFamily(const QFont& font, const QString& han);

    // The desktop's fixed-pitch font, in a family that draws Latin text and punctuation on the
    // grid of its Latin letters: the desktop's own family, unless that is a CJK family (fontconfig's
    // monospace in Chinese, Japanese and Korean locales), whose quotes, dashes, ellipsis and
    // middle dot are full-width while programs count them one cell. Then the first fixed-pitch
    // family without Han characters that fontconfig prefers in its place; the font unchanged when
    // there is none. Han characters come from the family withHanFamily names.
    static QFont fixedFont();

    ApplicationFont() = delete;
};

} // namespace vl
