#pragma once

#include <QString>
#include <QWidget>

namespace vltest {

// Saves a rendering of `widget` as <name>.png in the folder VL_PNG_DIR names, when it is set: the
// screenshots a reviewer looks at come from the same tests that check the page.
inline void saveSnapshot(QWidget& widget, const char* name) {
    const QString folder = qEnvironmentVariable("VL_PNG_DIR");
    if (!folder.isEmpty()) {
        widget.grab().save(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
    }
}

} // namespace vltest
