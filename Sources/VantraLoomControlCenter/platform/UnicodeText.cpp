#include "platform/UnicodeText.h"

namespace vl {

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
