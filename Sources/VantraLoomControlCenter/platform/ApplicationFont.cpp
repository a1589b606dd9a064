#include "platform/ApplicationFont.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRawFont>
#include <QStringList>

#include <fontconfig/fontconfig.h>

namespace vl {

namespace {

constexpr char32_t kHanSample = 0x4E2D; // 中

bool drawsHan(const QString& family) {
    return QRawFont::fromFont(QFont(family), QFontDatabase::Latin).supportsCharacter(uint(kHanSample));
}

// The first fixed-pitch family without Han characters in fontconfig's order of preference for
// `family` (and, after it, for the generic monospace); empty when none is installed.
QString latinFixedFamily(const QString& family) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.toUtf8().constData()));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("monospace"));
    FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    QString found;
    for (int i = 0; sorted && i < sorted->nfont && found.isEmpty(); ++i) {
        FcPattern* font = sorted->fonts[i];
        int spacing = FC_PROPORTIONAL;
        FcCharSet* characters = nullptr;
        FcChar8* name = nullptr;
        if (FcPatternGetInteger(font, FC_SPACING, 0, &spacing) == FcResultMatch && spacing == FC_MONO &&
            FcPatternGetCharSet(font, FC_CHARSET, 0, &characters) == FcResultMatch &&
            !FcCharSetHasChar(characters, kHanSample) &&
            FcPatternGetString(font, FC_FAMILY, 0, &name) == FcResultMatch) {
            const QString candidate = QString::fromUtf8(reinterpret_cast<const char*>(name));
            if (QFontDatabase::hasFamily(candidate)) {
                found = candidate;
            }
        }
    }
    if (sorted) {
        FcFontSetDestroy(sorted);
    }
    FcPatternDestroy(pattern);
    return found;
}

} // namespace

void ApplicationFont::apply() {
    if (QFontDatabase::hasFamily(hanFamily)) {
        QApplication::setFont(withHanFamily(QApplication::font(), hanFamily));
    }
}

QFont ApplicationFont::withHanFamily(const QFont& font, const QString& han) {
    if (!QFontDatabase::hasFamily(han) || font.families().contains(han)) {
        return font;
    }
    // The family the font stands for: a generic name ("Sans Serif", "monospace") is resolved only
    // while it is the one family named, and would be passed over once another is named with it.
    const QString own = QFontInfo(font).family();
    // Named after the font's family, the Simplified Chinese one draws only what that family lacks:
    // the Han characters. A family with Han characters of its own (a Japanese or Traditional
    // Chinese font, which a generic name resolves to in those locales) would draw them in its forms
    // and weights, and leave the characters it lacks to the other: it goes after.
    QStringList families = drawsHan(own) ? QStringList{han, own} : QStringList{own, han};
    families.removeDuplicates();
    QFont named = font;
    named.setFamilies(families);
    return named;
}

QFont ApplicationFont::fixedFont() {
    // Worked out once: views ask for it as they paint, and the search through fontconfig's
    // preferences takes a while. The desktop's fixed-pitch font is read once at start as well.
    static const QFont fixed = [] {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setStyleHint(QFont::Monospace);
        if (!drawsHan(QFontInfo(font).family())) {
            return font;
        }
        const QString latin = latinFixedFamily(font.family());
        if (!latin.isEmpty()) {
            font.setFamily(latin);
        }
        return font;
    }();
    return fixed;
}

} // namespace vl
