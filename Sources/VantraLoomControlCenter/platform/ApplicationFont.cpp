#include "platform/ApplicationFont.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRawFont>
#include <QStringList>

namespace vl {

void ApplicationFont::apply() {
    if (!QFontDatabase::hasFamily(hanFamily)) {
        return;
    }
    QFont font = QApplication::font();
    // The family the desktop's font stands for: a generic name ("Sans Serif") is resolved only
    // while it is the one family named, and would be passed over once another is named with it.
    const QString desktop = QFontInfo(font).family();
    // Named after the desktop's family, the Simplified Chinese one draws only what that family
    // lacks: the Han characters. A desktop family with Han characters of its own (a Japanese or
    // Traditional Chinese font, which a generic name resolves to in those locales) would draw them
    // in its forms and weights, and leave the characters it lacks to the other: it goes after.
    const bool desktopDrawsHan =
        QRawFont::fromFont(QFont(desktop), QFontDatabase::Latin).supportsCharacter(QChar(0x4E2D));
    QStringList families =
        desktopDrawsHan ? QStringList{hanFamily, desktop} : QStringList{desktop, hanFamily};
    families.removeDuplicates();
    font.setFamilies(families);
    QApplication::setFont(font);
}

} // namespace vl
