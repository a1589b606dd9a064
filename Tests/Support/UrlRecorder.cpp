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

} // namespace vltest
