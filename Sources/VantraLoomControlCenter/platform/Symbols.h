#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace vl {

// The symbol images the windows name ("checkmark", "desktopcomputer", ...), drawn from the SVG
// icons shipped in Resources/icons/. Symbols are single-colour shapes: they take the colour of
// the text around them (the palette's window text, its disabled variant when disabled) unless a
// colour is given, and stay sharp at every size and scale.
//
// A new symbol is one SVG file named after it (24 x 24 view box, drawn in black on transparent)
// and one line in the table in Symbols.cpp.
class Symbols {
public:
    // Every name the table knows.
    static QStringList names();
    static bool contains(const QString& name);

    // The symbol in the text colour of the widget that shows it; a null icon for an unknown name.
    static QIcon icon(const QString& name);
    // The symbol in one fixed colour.
    static QIcon icon(const QString& name, const QColor& color);

    // The SVG file behind a name; empty for an unknown name.
    static QString filePath(const QString& name);

    Symbols() = delete;
};

} // namespace vl
