#pragma once

#include "Support/TestImages.h"

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include <functional>

namespace vltest {

// The folder screenshots go to: VL_PNG_DIR, or empty when it is not set (then nothing is saved).
inline QString snapshotFolder() {
    return qEnvironmentVariable("VL_PNG_DIR");
}

// Saves a rendering of `widget` as <name>.png in the folder VL_PNG_DIR names, when it is set: the
// screenshots a reviewer looks at come from the same tests that check the page.
inline void saveSnapshot(QWidget& widget, const QString& name) {
    const QString folder = snapshotFolder();
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        widget.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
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
