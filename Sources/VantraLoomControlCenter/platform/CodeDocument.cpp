#include "platform/CodeDocument.h"

#include "platform/ApplicationFont.h"

namespace vl {

namespace {

QFont fixedFont(int pixels) {
    QFont font = ApplicationFont::fixedFont();
    font.setPixelSize(pixels);
    font.setWeight(QFont::Normal);
    // Code needs no ligatures or kerning; shaping stays on where a script requires it, and long
    // lines lay out far faster without it.
    font.setStyleStrategy(QFont::PreferNoShaping);
    // Han characters from one Simplified Chinese family, whatever the locale and the fonts beside it.
    return ApplicationFont::withHanFamily(font, ApplicationFont::fixedHanFamily);
}

} // namespace

const QFont& CodeDocument::font() {
    static const QFont font = fixedFont(13);
    return font;
}

QFont CodeDocument::boldFont() {
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    return bold;
}

const QFont& CodeDocument::gutterFont() {
    static const QFont font = fixedFont(11);
    return font;
}

} // namespace vl
