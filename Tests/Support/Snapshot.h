#pragma once

#include "Support/TestImages.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <functional>

namespace vltest {

// The folder screenshots go to: VL_PNG_DIR, or empty when it is not set (then nothing is saved).
inline QString snapshotFolder() {
    return qEnvironmentVariable("VL_PNG_DIR");
}

// Saves `image` as <name>.png in the folder VL_PNG_DIR names, when it is set.
inline void saveSnapshot(const QImage& image, const QString& name) {
    const QString folder = snapshotFolder();
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

// Saves a rendering of `widget` as <name>.png in the folder VL_PNG_DIR names, when it is set: the
// screenshots a reviewer looks at come from the same tests that check the page.
inline void saveSnapshot(QWidget& widget, const QString& name) {
    if (!snapshotFolder().isEmpty()) {
        saveSnapshot(widget.grab().toImage(), name);
    }
}

// Saves what the screen shows around `windows` (top-level widgets, at their places on the screen)
// as <name>.png: a window together with the popups it opened. The rest of the screen is grey.
inline void saveScreenSnapshot(const QList<QWidget*>& windows, const QRect& screen, const QString& name) {
    if (snapshotFolder().isEmpty()) {
        return;
    }
    QRect shown;
    for (const QWidget* window : windows) {
        shown |= window->frameGeometry();
    }
    const QRect area = shown.adjusted(-24, -24, 24, 24) & screen;
    QImage image(area.size(), QImage::Format_RGB32);
    image.fill(QColor(96, 96, 96));
    QPainter painter(&image);
    for (QWidget* window : windows) {
        painter.drawPixmap(window->geometry().topLeft() - area.topLeft(), window->grab());
    }
    painter.end();
    saveSnapshot(image, name);
}

// Runs `render` in the light palette and, while screenshots are saved, once more in the dark one.
// Pages take their colours from the application palette when they are made, so `render` makes
// what it shows; it gets "-light" or "-dark" to add to the names it saves under.
inline void inLightAndDark(const std::function<void(const QString& suffix)>& render) {
    render(QStringLiteral("-light"));
    if (snapshotFolder().isEmpty()) {
        return;
    }
    const QPalette light = QApplication::palette();
    QApplication::setPalette(vl::test::darkPalette());
    render(QStringLiteral("-dark"));
    QApplication::setPalette(light);
}

} // namespace vltest
