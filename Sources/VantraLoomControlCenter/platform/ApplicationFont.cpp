#include "platform/ApplicationFont.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRawFont>
#include <QStringList>

namespace vl {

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
    const bool ownDrawsHan =
        QRawFont::fromFont(QFont(own), QFontDatabase::Latin).supportsCharacter(QChar(0x4E2D));
    QStringList families = ownDrawsHan ? QStringList{han, own} : QStringList{own, han};
    families.removeDuplicates();
    QFont named = font;
    named.setFamilies(families);
    return named;
}

} // namespace vl
