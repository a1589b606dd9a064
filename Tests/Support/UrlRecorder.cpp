#include "Support/UrlRecorder.h"

#include <QDesktopServices>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace vltest {

UrlRecorder::UrlRecorder(QStringList schemes) : m_schemes(std::move(schemes)) {
    for (const QString& scheme : std::as_const(m_schemes)) {
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
}

UrlRecorder::~UrlRecorder() {
    for (const QString& scheme : std::as_const(m_schemes)) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("VL_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace vltest
