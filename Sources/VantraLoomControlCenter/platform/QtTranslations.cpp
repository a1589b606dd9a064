#include "platform/QtTranslations.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vl {

void QtTranslations::install() {
    const QLocale locale = QLocale::system();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(QCoreApplication::instance());
    // "qt_" gathers qtbase_ and the other modules' catalogues where Qt ships it; qtbase_ alone
    // holds the dialogs' and widgets' texts.
    if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), folder) &&
        !translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
        delete translator;
        return;
    }
    // The application's texts run left to right in any desktop language: a right-to-left
    // translation of Qt's texts must not mirror its windows.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    QCoreApplication::installTranslator(translator);
}

} // namespace vl
