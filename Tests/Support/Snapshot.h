#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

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

} // namespace vltest
