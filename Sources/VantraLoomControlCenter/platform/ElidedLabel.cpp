#include "platform/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace vl {

ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), mode_, std::max(contentsRect().width(), 0));
}

QSize ElidedLabel::minimumSizeHint() const {
    // Any width will do: the text gives up its middle instead of the layout giving up room.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}

} // namespace vl
