#include "platform/Theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

namespace vl {

QFont Theme::font(TextStyle style) {
    QFont font = QApplication::font();
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::caption:
        font.setPointSizeF(base * 0.85);
        break;
    case TextStyle::headline:
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::sectionHeader:
        font.setPointSizeF(base * 0.92);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

bool Theme::isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

namespace {

// Text colour blended towards the window: readable, clearly subordinate.
QColor faded(const QPalette& palette, qreal mix) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    return QColor::fromRgbF(text.redF() * (1 - mix) + window.redF() * mix,
                            text.greenF() * (1 - mix) + window.greenF() * mix,
                            text.blueF() * (1 - mix) + window.blueF() * mix);
}

} // namespace

DynamicColor Theme::dynamic(Tone tone) {
    switch (tone) {
    case Tone::orange:
        return {QColor(0xC9, 0x6A, 0x00), QColor(0xFF, 0x9F, 0x0A)};
    case Tone::red:
        return {QColor(0xD7, 0x28, 0x1E), QColor(0xFF, 0x45, 0x3A)};
    case Tone::green:
        return {QColor(0x24, 0x8A, 0x3D), QColor(0x30, 0xD1, 0x58)};
    case Tone::blue:
        return {QColor(0x00, 0x64, 0xE1), QColor(0x0A, 0x84, 0xFF)};
    default:
        break;
    }
    const QPalette palette = QApplication::palette();
    const QColor color = Theme::color(tone, palette);
    return {color, color};
}

QColor Theme::color(Tone tone, const QPalette& palette) {
    switch (tone) {
    case Tone::primary:
        return palette.color(QPalette::WindowText);
    case Tone::secondary:
        return faded(palette, 0.45);
    case Tone::tertiary:
        return faded(palette, 0.65);
    case Tone::quaternary:
        return faded(palette, 0.8);
    case Tone::orange:
    case Tone::red:
    case Tone::green:
    case Tone::blue:
        return dynamic(tone).resolve(isDark(palette));
    case Tone::accent:
        return palette.color(QPalette::Highlight);
    }
    return palette.color(QPalette::WindowText);
}

QColor Theme::groupBackground(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    return isDark(palette) ? window.lighter(125) : window.lighter(106);
}

QColor Theme::separator(const QPalette& palette) {
    QColor line = palette.color(QPalette::WindowText);
    line.setAlphaF(0.12);
    return line;
}

QLabel* Theme::label(const QString& text, TextStyle style, Tone tone, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    apply(label, style, tone);
    return label;
}

QString Theme::plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

void Theme::apply(QLabel* label, TextStyle style, Tone tone) {
    label->setFont(font(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color(tone, QApplication::palette()));
    label->setPalette(palette);
}

QPushButton* Theme::linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color(Tone::accent, QApplication::palette()));
    button->setPalette(palette);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; }"));
    return button;
}

void Theme::makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

QWidget* Theme::buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rowSpacing);
    for (QPushButton* button : buttons) {
        layout->addWidget(button);
    }
    layout->addStretch();
    return row;
}

} // namespace vl
