#pragma once

#include "platform/CodeDocument.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QGlyphRun>
#include <QTextLayout>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vl {

// The read-only text surface of the code view. Every position is an offset into the document's
// own text: a line ends at a line feed and nowhere else, and a carriage return (or another control
// unit, or a Unicode line separator) is drawn in its place as a small box with its name ("CR").
// Only the lines on screen are laid out, a long line only in the pieces that scroll into view, so
// showing and scrolling cost what the screen shows, not what the file holds. Runs, backgrounds,
// find matches, the selection and link clicks all use the same offsets.
class CodeSurface : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit CodeSurface(QWidget* parent = nullptr);
    ~CodeSurface() override;

    // Replaces the text and its runs and backgrounds; drops marks, matches and the selection and
    // scrolls to the top.
    void setDocument(const CodeDocument& document);
    const QString& text() const { return text_; }
    const std::vector<CodeRun>& runs() const { return runs_; }

    // The offsets at which the lines of a text start: 0, and one after every line feed.
    static std::vector<qsizetype> lineStarts(QStringView text);
    // The same for the shown text. The surface itself keeps only every so many of them, so a text
    // of millions of short lines costs little memory and time to show.
    std::vector<qsizetype> lineStarts() const { return lineStarts(text_); }
    qsizetype lineCount() const { return lineCount_; }
    qsizetype lineStart(qsizetype line) const;
    // The line holding an offset (the last line for the text's length).
    qsizetype lineOf(qsizetype offset) const;
    // The end of a line's text, before its line feed.
    qsizetype lineEnd(qsizetype line) const;

    void setBackgrounds(std::vector<std::optional<DynamicColor>> backgrounds);
    // Marks a line in a colour drawn in place of its background, until the next document.
    void mark(qsizetype line, const DynamicColor& color);
    // The colour a line's row is filled with: its mark, else its background.
    std::optional<DynamicColor> backgroundAt(qsizetype line) const;

    // Ranges painted as find matches (location, length), ascending.
    void setMatches(std::vector<std::pair<qsizetype, qsizetype>> matches);
    const std::vector<std::pair<qsizetype, qsizetype>>& matches() const { return matches_; }

    // The selection runs from the anchor to the cursor position.
    qsizetype cursorPosition() const { return position_; }
    qsizetype anchor() const { return anchor_; }
    qsizetype selectionStart() const { return std::min(anchor_, position_); }
    qsizetype selectionEnd() const { return std::max(anchor_, position_); }
    QString selectedText() const;
    void setSelection(qsizetype anchor, qsizetype position);
    void selectAll();
    // Puts the selected text on the clipboard, carriage returns and all.
    void copy() const;

    // Geometry in viewport coordinates. Every line is one row of lineHeight().
    int lineHeight() const { return lineHeight_; }
    qreal lineTop(qsizetype line) const;
    // The line whose row holds a viewport y, clamped to the lines there are.
    qsizetype lineAt(qreal y) const;
    qsizetype firstVisibleLine() const { return lineAt(0); }
    // The caret rectangle of an offset.
    QRectF offsetRect(qsizetype offset) const;
    // The offset of the character under a viewport point, or none beside, after or below the text.
    std::optional<qsizetype> offsetAt(QPoint viewportPoint) const;
    // The offset nearest to a viewport point (the caret position a click there gives).
    qsizetype offsetNear(QPointF viewportPoint) const;
    // The link of the run at an offset; an invalid URL when there is none.
    QUrl linkAt(qsizetype offset) const;

    // Scrolls the offset's line to the vertical middle (as far as the text allows) and the offset
    // into view.
    void scrollToMiddle(qsizetype offset);
    // Scrolls as little as needed to show an offset.
    void ensureVisible(qsizetype offset);

    // Room below the last line, as a fraction of the visible height.
    static constexpr qreal overscroll = 0.15;
    static constexpr int textInset = 8;
    static constexpr int topInset = 4;
    // A longer line is laid out in pieces of about this many units.
    static constexpr qsizetype pieceLength = 512;

    // A widget drawn in a left margin of the given width beside the text (the gutter).
    void setMarginWidget(QWidget* widget, int width);
    int marginWidth() const { return marginWidth_; }

    // Ctrl+F (exactly Ctrl, no Shift or Alt) goes here instead of to the text.
    std::function<void()> onFind;
    // A click on a link run.
    std::function<void(const QUrl&)> onLink;
    // Repainted lines: the gutter follows.
    std::function<void()> onPainted;

    // The colour the names of control units are drawn in.
    static QColor pictureColor(const QPalette& palette);

    // How many pieces of lines are laid out at the moment.
    qsizetype laidOutPieces() const;
    // The glyph runs that draw the characters [from, to) of one line, as laid out on screen.
    QList<QGlyphRun> glyphRuns(qsizetype from, qsizetype to) const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void timerEvent(QTimerEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The laid-out pieces of one line, and the x at which each measured piece starts.
    struct Line {
        qsizetype start = 0;
        qsizetype end = 0;
        qsizetype pieces = 1;
        std::vector<qreal> xs{0}; // xs[k]: where piece k starts; xs[pieces] is the line's width
        std::map<qsizetype, std::unique_ptr<QTextLayout>> layouts;
    };

    static bool isFindShortcut(const QKeyEvent* event);
    static bool isOwnKey(const QKeyEvent* event);
    // The runs that may touch [start, end), in application order.
    void runsIn(qsizetype start, qsizetype end, std::vector<const CodeRun*>& out) const;

    Line& line(qsizetype index) const;
    qsizetype cut(const Line& line, qsizetype piece) const;
    qsizetype pieceOf(const Line& line, qsizetype offset) const;
    qreal pieceX(Line& line, qsizetype piece) const;
    qsizetype pieceAtX(Line& line, qreal x) const;
    qreal measure(const Line& line, qsizetype piece) const;
    QTextLayout& layout(Line& line, qsizetype piece) const;
    QString displayText(qsizetype start, qsizetype end) const;
    void addPictureFormats(qsizetype start, qsizetype end, QList<QTextLayout::FormatRange>& formats) const;
    void drawPictures(QPainter& painter, const QTextLine& line, QPointF origin, qsizetype start,
                      qsizetype end, qreal top) const;
    qreal lineX(qreal viewportX) const;
    void indexLines();
    void updateScrollBars();
    void widen(qreal width) const;
    void dropLinesBesides(qsizetype first, qsizetype last) const;
    void moveCursor(qsizetype position, bool extend);
    // Tells assistive technology that the caret moved or the selection changed since then.
    void announceSelection(qsizetype oldAnchor, qsizetype oldPosition);
    bool navigate(QKeyEvent* event);
    void dragTo(QPointF point);

    QString text_;
    // A known line start at least every 64 lines and every 4,096 units; the rest are found from
    // the nearest one before them.
    struct LineMark {
        qsizetype line;
        qsizetype offset;
    };
    std::vector<LineMark> lineMarks_{{0, 0}};
    qsizetype lineCount_ = 1;
    qsizetype longestLine_ = 0;
    std::vector<CodeRun> runs_;          // sorted by start (stable)
    std::vector<qsizetype> runEndsUpTo_; // the largest run end among runs_[0...i]
    std::vector<std::optional<DynamicColor>> backgrounds_;
    std::map<qsizetype, DynamicColor> marks_;
    std::vector<std::pair<qsizetype, qsizetype>> matches_;
    qsizetype anchor_ = 0;
    qsizetype position_ = 0;
    std::optional<qsizetype> centreWhenShown_;

    int lineHeight_ = 16;
    qreal ascent_ = 12;
    qreal descent_ = 4;
    qreal advance_ = 8;
    bool fixedPitch_ = true;
    mutable qreal contentWidth_ = 0;
    mutable bool widthChanged_ = false;
    mutable std::unordered_map<qsizetype, Line> lines_;

    QWidget* margin_ = nullptr;
    int marginWidth_ = 0;
    QPoint pressPoint_;
    QPointF dragPoint_;
    bool pressed_ = false;
    bool dragging_ = false;
    QBasicTimer dragScroll_;
};

} // namespace vl
