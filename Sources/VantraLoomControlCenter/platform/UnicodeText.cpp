#include "platform/UnicodeText.h"

#include <QTextBoundaryFinder>

namespace vl {

qsizetype UnicodeText::graphemeCount(const QString& text) {
    if (text.isEmpty()) {
        return 0;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

QString UnicodeText::graphemePrefix(const QString& text, qsizetype count) {
    if (count <= 0) {
        return QString();
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1) {
            return text;
        }
        position = next;
        ++seen;
    }
    return text.left(position);
}

bool UnicodeText::equal(const QString& a, const QString& b) {
    if (a == b) {
        return true;
    }
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

bool UnicodeText::equalIgnoringCase(const QString& a, const QString& b) {
    // Folding can produce text that is no longer in normal form, so normalise after folding.
    const auto fold = [](const QString& s) {
        return s.normalized(QString::NormalizationForm_D)
            .toCaseFolded()
            .normalized(QString::NormalizationForm_D);
    };
    return a.compare(b, Qt::CaseInsensitive) == 0 || fold(a) == fold(b);
}

} // namespace vl
