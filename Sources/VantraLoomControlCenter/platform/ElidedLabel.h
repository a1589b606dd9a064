#pragma once

#include <QLabel>
#include <QStringList>

namespace vl {

// A plain-text label that, when it is too small, leaves out part of its text and shows "…" there.
// On one line (the default) it leaves out the middle by default ("/home/me/…/src/main.c · C"), so
// both ends stay readable. Given more lines, it wraps at word boundaries (inside a word only when
// the word is longer than a line) and ends the last line in "…" when the text needs more. Whenever
// something is left out, hovering shows the whole text. text() keeps the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideMiddle);

    // At most `lines` lines (at least 1); the label then asks for the width of its text on one line
    // (within its maximum width) and the height of the lines that width needs.
    void setMaximumLines(int lines);

    // What is drawn at the current width, its lines joined by "\n".
    QString shownText() const;
    // Whether part of the text is left out at the current width.
    bool elided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Layout {
        QStringList lines;
        // Each line's height: a line with characters from a fallback font (CJK) is taller than
        // the label's own font says.
        QList<int> heights;
        bool elided = false;
        int height() const;
    };
    // The text laid out in `width` pixels of contents.
    Layout layout(int width) const;
    // The width of the widest line of the text, unwrapped, in the same exact measure the lines are
    // broken in.
    qreal naturalWidth() const;
    int marginsWidth() const;
    int marginsHeight() const;

    Qt::TextElideMode mode_;
    int lines_ = 1;
};

} // namespace vl
