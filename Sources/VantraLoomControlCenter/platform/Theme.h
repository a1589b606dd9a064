#pragma once

#include "platform/DynamicColor.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <initializer_list>

class QLabel;
class QPushButton;
class QWidget;

namespace vl {

// The look every window shares: text styles relative to the application font, spacing in
// device-independent pixels, and colours taken from the palette (light or dark follows the
// palette's window colour). Widgets ask here instead of hard-coding sizes or colours.
class Theme {
public:
    // Spacing, in device-independent pixels.
    static constexpr int pageMargin = 20;     // around a settings page
    static constexpr int sectionSpacing = 18; // between form sections
    static constexpr int rowSpacing = 8;      // between controls in a row
    static constexpr int rowPadding = 10;     // inside a form row
    static constexpr int cornerRadius = 8;    // of grouped form boxes

    enum class TextStyle { body, caption, headline, sectionHeader };
    // primary to quaternary are the label tiers, each fainter than the one before.
    enum class Tone { primary, secondary, tertiary, quaternary, orange, red, green, blue, accent };

    static QFont font(TextStyle style);

    static bool isDark(const QPalette& palette);
    static QColor color(Tone tone, const QPalette& palette);
    // A hue tone (orange, red, green, blue) as its light and dark pair, for colours resolved when
    // drawn; other tones follow the palette and resolve against the application palette.
    static DynamicColor dynamic(Tone tone);

    // The background of grouped form boxes and the lines between their rows.
    static QColor groupBackground(const QPalette& palette);
    static QColor separator(const QPalette& palette);

    // A label in the given style and tone. Its text is plain text, never rich text: labels show
    // paths, versions and texts from outside as they are. Long texts wrap.
    static QLabel* label(const QString& text, TextStyle style = TextStyle::body, Tone tone = Tone::primary,
                         QWidget* parent = nullptr);
    // A tool tip that shows `text` as it is: a tool tip takes anything that looks like markup for rich
    // text, so such text is escaped first. Text without markup comes back unchanged.
    static QString plainToolTip(const QString& text);
    // Gives an existing label a style and tone (used when a tone changes with state).
    static void apply(QLabel* label, TextStyle style, Tone tone);
    // A borderless button drawn as a link in the accent colour.
    static QPushButton* linkButton(const QString& text, QWidget* parent = nullptr);
    // Lets the user select and copy the label's text with mouse and keyboard.
    static void makeSelectable(QLabel* label);
    // A row of buttons, leading-aligned, spaced by rowSpacing.
    static QWidget* buttonRow(std::initializer_list<QPushButton*> buttons);

    Theme() = delete;
};

} // namespace vl
