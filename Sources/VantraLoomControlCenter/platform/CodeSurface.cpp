#include "platform/CodeSurface.h"

#include "platform/CodeSurfaceAccessible.h"
#include "platform/Theme.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace vl {

namespace {

// Scroll positions are whole pixels in an int; a text this tall or wide is cut off at the end.
constexpr qreal largestExtent = qreal(INT_MAX / 2);

// The name drawn in place of a unit that would otherwise break, join or vanish from a line: C0
// controls but tab, DEL, and Unicode's own line and paragraph separators. Empty for a unit drawn
// as it is. (Few fonts carry the control pictures of U+2400, so the view draws its own.)
QLatin1StringView pictureName(char16_t unit) {
    static constexpr const char* c0[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                         "BS",  "",    "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    if (unit < 0x20) {
        return QLatin1StringView(c0[unit]);
    }
    switch (unit) {
    case 0x7F:
        return QLatin1StringView("DEL");
    case 0x2028:
        return QLatin1StringView("LS");
    case 0x2029:
        return QLatin1StringView("PS");
    default:
        return {};
    }
}

bool isPictured(char16_t unit) {
    return (unit < 0x20 && unit != u'\t') || unit == 0x7F || unit == 0x2028 || unit == 0x2029;
}

bool isPlainAscii(const QChar* units, qsizetype size) {
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = units[i].unicode();
        if (u < 0x20 || u > 0x7E) {
            return false;
        }
    }
    return true;
}

// A piece may not start inside a character: never on the second half of a surrogate pair, a
// combining mark, a variation selector or either side of a joiner.
bool continuesCharacter(const QString& text, qsizetype at) {
    const QChar unit = text[at];
    const char16_t previous = text[at - 1].unicode();
    return unit.isLowSurrogate() || unit.isMark() || unit.unicode() == 0x200D || previous == 0x200D ||
           (unit.unicode() >= 0xFE00 && unit.unicode() <= 0xFE0F);
}

bool isWordUnit(QChar unit) {
    return unit.isLetterOrNumber() || unit == u'_' || unit.isSurrogate() || unit.isMark();
}

} // namespace

CodeSurface::CodeSurface(QWidget* parent) : QAbstractScrollArea(parent) {
    // Before anything asks for this surface's accessible interface (showing it does).
    CodeSurfaceAccessible::install();
    setFont(CodeDocument::font());
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("文件内容"));
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    const QFontMetricsF metrics(CodeDocument::font());
    lineHeight_ = int(std::ceil(metrics.lineSpacing()));
    ascent_ = metrics.ascent();
    descent_ = metrics.descent();
    advance_ = metrics.horizontalAdvance(QLatin1Char('0'));
    fixedPitch_ = QFontInfo(CodeDocument::font()).fixedPitch();
    updateScrollBars();
}

CodeSurface::~CodeSurface() = default;

// ---- the document -----------------------------------------------------------------------------

std::vector<qsizetype> CodeSurface::lineStarts(QStringView text) {
    // Two plain passes the compiler vectorises and that never branch on the text: count the line
    // feeds, then store every position after one where the next start goes. A text of nothing but
    // line feeds is as quick as any other.
    const char16_t* units = text.utf16();
    const qsizetype size = text.size();
    qsizetype feeds = 0;
    for (qsizetype i = 0; i < size; ++i) {
        feeds += units[i] == u'\n' ? 1 : 0;
    }
    std::vector<qsizetype> starts(std::size_t(feeds) + 1);
    qsizetype* next = starts.data() + 1;
    qsizetype found = 0;
    for (qsizetype i = 0; i < size && found < feeds; ++i) {
        next[found] = i + 1;
        found += units[i] == u'\n' ? 1 : 0;
    }
    return starts;
}

void CodeSurface::setDocument(const CodeDocument& document) {
    text_ = document.text;
    indexLines();
    runs_ = document.runs;
    const auto byStart = [](const CodeRun& a, const CodeRun& b) { return a.start < b.start; };
    if (!std::is_sorted(runs_.begin(), runs_.end(), byStart)) {
        std::stable_sort(runs_.begin(), runs_.end(), byStart);
    }
    runEndsUpTo_.resize(runs_.size());
    qsizetype largest = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        largest = std::max(largest, runs_[i].end());
        runEndsUpTo_[i] = largest;
    }
    backgrounds_ = document.backgrounds;
    marks_.clear();
    matches_.clear();
    const qsizetype oldAnchor = anchor_;
    const qsizetype oldPosition = position_;
    anchor_ = position_ = 0;
    centreWhenShown_.reset();
    lines_.clear();

    // Until a line is laid out its width is taken from its length; laid-out lines widen the text
    // when their characters are wider than that.
    contentWidth_ = std::min(largestExtent, qreal(longestLine_) * advance_);
    widthChanged_ = false;
    updateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
    announceSelection(oldAnchor, oldPosition);
}

void CodeSurface::indexLines() {
    // One pass: count the lines, note the longest, and keep a start now and then.
    const char16_t* units = QStringView(text_).utf16();
    const qsizetype size = text_.size();
    lineMarks_.assign(1, LineMark{0, 0});
    qsizetype line = 0;
    qsizetype start = 0;
    qsizetype longest = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (units[i] != u'\n') {
            continue;
        }
        longest = std::max(longest, i - start);
        ++line;
        start = i + 1;
        const LineMark& last = lineMarks_.back();
        if (line - last.line >= 64 || start - last.offset >= 4096) {
            lineMarks_.push_back(LineMark{line, start});
        }
    }
    lineCount_ = line + 1;
    longestLine_ = std::max(longest, size - start);
}

qsizetype CodeSurface::lineStart(qsizetype line) const {
    line = std::clamp<qsizetype>(line, 0, lineCount_ - 1);
    const auto after = std::upper_bound(lineMarks_.begin(), lineMarks_.end(), line,
                                        [](qsizetype l, const LineMark& mark) { return l < mark.line; });
    const LineMark& mark = *(after - 1);
    qsizetype start = mark.offset;
    for (qsizetype l = mark.line; l < line; ++l) {
        start = text_.indexOf(u'\n', start) + 1;
    }
    return start;
}

qsizetype CodeSurface::lineOf(qsizetype offset) const {
    offset = std::clamp<qsizetype>(offset, 0, text_.size());
    const auto after = std::upper_bound(lineMarks_.begin(), lineMarks_.end(), offset,
                                        [](qsizetype o, const LineMark& mark) { return o < mark.offset; });
    const LineMark& mark = *(after - 1);
    qsizetype line = mark.line;
    qsizetype start = mark.offset;
    while (start < offset) {
        const qsizetype feed = QStringView(text_).first(offset).indexOf(u'\n', start);
        if (feed < 0) {
            break;
        }
        ++line;
        start = feed + 1;
    }
    return line;
}

qsizetype CodeSurface::lineEnd(qsizetype line) const {
    const qsizetype feed = text_.indexOf(u'\n', lineStart(line));
    return feed < 0 ? text_.size() : feed;
}

void CodeSurface::runsIn(qsizetype start, qsizetype end, std::vector<const CodeRun*>& out) const {
    // The first run whose end, or an earlier run's, passes the start.
    const auto first = std::upper_bound(runEndsUpTo_.begin(), runEndsUpTo_.end(), start);
    for (auto i = std::size_t(first - runEndsUpTo_.begin()); i < runs_.size() && runs_[i].start < end; ++i) {
        if (runs_[i].end() > start) {
            out.push_back(&runs_[i]);
        }
    }
}

QUrl CodeSurface::linkAt(qsizetype offset) const {
    std::vector<const CodeRun*> found;
    runsIn(offset, offset + 1, found);
    for (auto i = found.rbegin(); i != found.rend(); ++i) {
        if ((*i)->link.isValid()) {
            return (*i)->link;
        }
    }
    return QUrl();
}

void CodeSurface::setBackgrounds(std::vector<std::optional<DynamicColor>> backgrounds) {
    backgrounds_ = std::move(backgrounds);
    viewport()->update();
}

void CodeSurface::mark(qsizetype line, const DynamicColor& color) {
    if (line < 0 || line >= lineCount()) {
        return;
    }
    marks_[line] = color;
    viewport()->update();
}

std::optional<DynamicColor> CodeSurface::backgroundAt(qsizetype line) const {
    if (const auto mark = marks_.find(line); mark != marks_.end()) {
        return mark->second;
    }
    if (line >= 0 && std::size_t(line) < backgrounds_.size()) {
        return backgrounds_[std::size_t(line)];
    }
    return std::nullopt;
}

void CodeSurface::setMatches(std::vector<std::pair<qsizetype, qsizetype>> matches) {
    matches_ = std::move(matches);
    viewport()->update();
}

// ---- selection ----------------------------------------------------------------------------------

QString CodeSurface::selectedText() const {
    return text_.mid(selectionStart(), selectionEnd() - selectionStart());
}

void CodeSurface::setSelection(qsizetype anchor, qsizetype position) {
    const qsizetype oldAnchor = anchor_;
    const qsizetype oldPosition = position_;
    anchor_ = std::clamp<qsizetype>(anchor, 0, text_.size());
    position_ = std::clamp<qsizetype>(position, 0, text_.size());
    viewport()->update();
    announceSelection(oldAnchor, oldPosition);
}

void CodeSurface::announceSelection(qsizetype oldAnchor, qsizetype oldPosition) {
    // A screen reader follows the caret and reads what gets selected from these.
    if (position_ != oldPosition) {
        QAccessibleTextCursorEvent moved(this, int(position_));
        QAccessible::updateAccessibility(&moved);
    }
    const auto range = [](qsizetype a, qsizetype b) {
        return a == b ? std::pair<qsizetype, qsizetype>{0, 0} : std::pair{std::min(a, b), std::max(a, b)};
    };
    if (range(oldAnchor, oldPosition) != range(anchor_, position_)) {
        QAccessibleTextSelectionEvent selected(this, int(selectionStart()), int(selectionEnd()));
        QAccessible::updateAccessibility(&selected);
    }
}

void CodeSurface::selectAll() {
    setSelection(0, text_.size());
}

void CodeSurface::copy() const {
    if (selectionStart() < selectionEnd()) {
        QApplication::clipboard()->setText(selectedText());
    }
}

void CodeSurface::moveCursor(qsizetype position, bool extend) {
    position = std::clamp<qsizetype>(position, 0, text_.size());
    setSelection(extend ? anchor_ : position, position);
    ensureVisible(position);
}

// ---- lines and pieces ---------------------------------------------------------------------------

CodeSurface::Line& CodeSurface::line(qsizetype index) const {
    const auto found = lines_.find(index);
    if (found != lines_.end()) {
        return found->second;
    }
    // Lines are mostly asked for in order: the one before tells where this one starts.
    const auto previous = lines_.find(index - 1);
    const qsizetype start = previous != lines_.end() ? previous->second.end + 1 : lineStart(index);
    const qsizetype feed = text_.indexOf(u'\n', start);
    Line& line = lines_[index];
    line.start = start;
    line.end = feed < 0 ? text_.size() : feed;
    const qsizetype length = line.end - line.start;
    line.pieces = std::max<qsizetype>(1, (length + pieceLength - 1) / pieceLength);
    return line;
}

qsizetype CodeSurface::cut(const Line& line, qsizetype piece) const {
    if (piece <= 0) {
        return line.start;
    }
    if (piece >= line.pieces) {
        return line.end;
    }
    // Moved back to the start of the character it falls in, so each cut depends on its index
    // alone and no piece begins with half a character.
    qsizetype at = line.start + piece * pieceLength;
    const qsizetype earliest = at - 32;
    while (at > earliest && continuesCharacter(text_, at)) {
        --at;
    }
    return at;
}

qsizetype CodeSurface::pieceOf(const Line& line, qsizetype offset) const {
    qsizetype piece = std::clamp<qsizetype>((offset - line.start) / pieceLength, 0, line.pieces - 1);
    while (piece > 0 && cut(line, piece) > offset) {
        --piece;
    }
    while (piece + 1 < line.pieces && cut(line, piece + 1) <= offset) {
        ++piece;
    }
    return piece;
}

qreal CodeSurface::measure(const Line& line, qsizetype piece) const {
    const qsizetype start = cut(line, piece);
    const qsizetype end = cut(line, piece + 1);
    if (fixedPitch_ && isPlainAscii(text_.constData() + start, end - start)) {
        return qreal(end - start) * advance_;
    }
    if (const auto laid = line.layouts.find(piece); laid != line.layouts.end()) {
        return laid->second->lineAt(0).naturalTextWidth();
    }
    QTextLayout layout(displayText(start, end), CodeDocument::font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(advance_ * 4);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
    QList<QTextLayout::FormatRange> formats;
    addPictureFormats(start, end, formats);
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    textLine.setLineWidth(largestExtent);
    layout.endLayout();
    return textLine.naturalTextWidth();
}

qreal CodeSurface::pieceX(Line& line, qsizetype piece) const {
    piece = std::clamp<qsizetype>(piece, 0, line.pieces);
    while (qsizetype(line.xs.size()) <= piece) {
        const auto measured = qsizetype(line.xs.size()) - 1;
        line.xs.push_back(std::min(largestExtent, line.xs.back() + measure(line, measured)));
        if (qsizetype(line.xs.size()) == line.pieces + 1) {
            widen(line.xs.back());
        }
    }
    return line.xs[std::size_t(piece)];
}

qsizetype CodeSurface::pieceAtX(Line& line, qreal x) const {
    while (qsizetype(line.xs.size()) <= line.pieces && line.xs.back() <= x) {
        pieceX(line, qsizetype(line.xs.size()));
    }
    const auto after = std::upper_bound(line.xs.begin(), line.xs.end(), x);
    return std::clamp<qsizetype>(qsizetype(after - line.xs.begin()) - 1, 0, line.pieces - 1);
}

QString CodeSurface::displayText(qsizetype start, qsizetype end) const {
    QString shown = text_.mid(start, end - start);
    QChar* units = shown.data();
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (isPictured(units[i].unicode())) {
            units[i] = QChar(u' ');
        }
    }
    return shown;
}

void CodeSurface::addPictureFormats(qsizetype start, qsizetype end,
                                    QList<QTextLayout::FormatRange>& formats) const {
    // A pictured unit is laid out as a space widened to hold its name; the name is drawn over it.
    for (qsizetype i = start; i < end; ++i) {
        const QLatin1StringView name = pictureName(text_[i].unicode());
        if (!isPictured(text_[i].unicode())) {
            continue;
        }
        QTextCharFormat cell;
        cell.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        cell.setFontLetterSpacing(advance_ * qreal(std::max<qsizetype>(2, name.size()) - 1));
        formats.append({int(i - start), 1, cell});
    }
}

void CodeSurface::drawPictures(QPainter& painter, const QTextLine& line, QPointF origin, qsizetype start,
                               qsizetype end, qreal top) const {
    static const QFont font = [] {
        QFont small = CodeDocument::font();
        small.setPixelSize(9);
        return small;
    }();
    const QColor color = pictureColor(palette());
    QColor fill = color;
    fill.setAlphaF(0.16);
    painter.save();
    painter.setFont(font);
    painter.setRenderHint(QPainter::Antialiasing);
    for (qsizetype i = start; i < end; ++i) {
        if (!isPictured(text_[i].unicode())) {
            continue;
        }
        const qreal left = origin.x() + line.cursorToX(int(i - start));
        const qreal right = origin.x() + line.cursorToX(int(i - start + 1));
        const QRectF cell(left + 1, top + 2, right - left - 2, lineHeight_ - 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(cell, 2, 2);
        painter.setPen(color);
        painter.drawText(cell, Qt::AlignCenter, pictureName(text_[i].unicode()));
    }
    painter.restore();
}

QTextLayout& CodeSurface::layout(Line& line, qsizetype piece) const {
    auto& slot = line.layouts[piece];
    if (slot) {
        return *slot;
    }
    const qsizetype start = cut(line, piece);
    const qsizetype end = cut(line, piece + 1);
    slot = std::make_unique<QTextLayout>(displayText(start, end), CodeDocument::font());
    QTextLayout& layout = *slot;
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(advance_ * 4);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);

    QList<QTextLayout::FormatRange> formats;
    std::vector<const CodeRun*> found;
    runsIn(start, end, found);
    const bool dark = Theme::isDark(palette());
    for (const CodeRun* run : found) {
        const qsizetype from = std::max(run->start, start);
        const qsizetype to = std::min(run->end(), end);
        if (from >= to) {
            continue;
        }
        QTextCharFormat format;
        if (run->color) {
            format.setForeground(run->color->resolve(dark));
        }
        if (run->bold) {
            format.setFontWeight(QFont::Bold);
        }
        if (run->link.isValid()) {
            format.setFontUnderline(true);
            if (!run->color) {
                format.setForeground(palette().color(QPalette::Link));
            }
        }
        formats.append({int(from - start), int(to - from), format});
    }
    addPictureFormats(start, end, formats);
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    textLine.setLineWidth(largestExtent);
    textLine.setPosition(QPointF(0, 0));
    layout.endLayout();
    return layout;
}

void CodeSurface::widen(qreal width) const {
    if (width > contentWidth_ + 0.5) {
        contentWidth_ = std::min(largestExtent, width);
        if (!widthChanged_) {
            widthChanged_ = true;
            // Scroll bars change outside of painting and measuring.
            QMetaObject::invokeMethod(
                const_cast<CodeSurface*>(this),
                [this] {
                    widthChanged_ = false;
                    const_cast<CodeSurface*>(this)->updateScrollBars();
                },
                Qt::QueuedConnection);
        }
    }
}

void CodeSurface::dropLinesBesides(qsizetype first, qsizetype last) const {
    // Lines near the screen stay laid out for the next small scroll; the rest go.
    const qsizetype keepFrom = first - (last - first + 1);
    const qsizetype keepTo = last + (last - first + 1);
    if (qsizetype(lines_.size()) <= 3 * (last - first + 1)) {
        return;
    }
    for (auto it = lines_.begin(); it != lines_.end();) {
        if (it->first < keepFrom || it->first > keepTo) {
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
}

QColor CodeSurface::pictureColor(const QPalette& palette) {
    return Theme::color(Theme::Tone::secondary, palette);
}

qsizetype CodeSurface::laidOutPieces() const {
    qsizetype count = 0;
    for (const auto& [index, line] : lines_) {
        count += qsizetype(line.layouts.size());
    }
    return count;
}

QList<QGlyphRun> CodeSurface::glyphRuns(qsizetype from, qsizetype to) const {
    QList<QGlyphRun> runs;
    Line& l = line(lineOf(from));
    to = std::min(to, l.end);
    for (qsizetype piece = pieceOf(l, from); piece < l.pieces && cut(l, piece) < to; ++piece) {
        const qsizetype start = cut(l, piece);
        const qsizetype begin = std::max(from, start);
        const qsizetype end = std::min(to, cut(l, piece + 1));
        if (begin < end) {
            runs += layout(l, piece).glyphRuns(int(begin - start), int(end - begin));
        }
    }
    return runs;
}

// ---- geometry -------------------------------------------------------------------------------------

qreal CodeSurface::lineTop(qsizetype line) const {
    return qreal(topInset) + qreal(line) * lineHeight_ - verticalScrollBar()->value();
}

qsizetype CodeSurface::lineAt(qreal y) const {
    const qreal inText = y + verticalScrollBar()->value() - topInset;
    const auto line = qsizetype(std::floor(inText / lineHeight_));
    return std::clamp<qsizetype>(line, 0, lineCount() - 1);
}

qreal CodeSurface::lineX(qreal viewportX) const {
    return viewportX - textInset + horizontalScrollBar()->value();
}

QRectF CodeSurface::offsetRect(qsizetype offset) const {
    offset = std::clamp<qsizetype>(offset, 0, text_.size());
    const qsizetype index = lineOf(offset);
    Line& l = line(index);
    const qsizetype piece = pieceOf(l, offset);
    qreal x = pieceX(l, piece);
    if (l.end > l.start) {
        x += layout(l, piece).lineAt(0).cursorToX(int(offset - cut(l, piece)));
    }
    return QRectF(textInset + x - horizontalScrollBar()->value(), lineTop(index), 1, lineHeight_);
}

std::optional<qsizetype> CodeSurface::offsetAt(QPoint point) const {
    const qreal inText = point.y() + verticalScrollBar()->value() - topInset;
    if (inText < 0 || inText >= qreal(lineCount()) * lineHeight_) {
        return std::nullopt;
    }
    Line& l = line(lineAt(point.y()));
    const qreal x = lineX(point.x());
    if (x < 0 || l.end == l.start) {
        return std::nullopt;
    }
    const qsizetype piece = pieceAtX(l, x);
    const qreal pieceStart = pieceX(l, piece);
    const QTextLine textLine = layout(l, piece).lineAt(0);
    if (x >= pieceStart + textLine.naturalTextWidth()) {
        return std::nullopt;
    }
    return cut(l, piece) + textLine.xToCursor(x - pieceStart, QTextLine::CursorOnCharacter);
}

qsizetype CodeSurface::offsetNear(QPointF point) const {
    Line& l = line(lineAt(point.y()));
    const qreal x = lineX(point.x());
    if (x <= 0 || l.end == l.start) {
        return l.start;
    }
    const qsizetype piece = pieceAtX(l, x);
    const qreal pieceStart = pieceX(l, piece);
    const QTextLine textLine = layout(l, piece).lineAt(0);
    return std::min(l.end,
                    cut(l, piece) + textLine.xToCursor(x - pieceStart, QTextLine::CursorBetweenCharacters));
}

void CodeSurface::scrollToMiddle(qsizetype offset) {
    // A surface not on screen yet has no height to find the middle of: it centres again once it
    // is shown at its size.
    centreWhenShown_ = isVisible() ? std::nullopt : std::optional<qsizetype>(offset);
    const qsizetype index = lineOf(std::clamp<qsizetype>(offset, 0, text_.size()));
    const qreal top = qreal(topInset) + qreal(index) * lineHeight_;
    verticalScrollBar()->setValue(int(std::max<qreal>(0, top - viewport()->height() / 2.0)));
    horizontalScrollBar()->setValue(0);
    ensureVisible(offset);
}

void CodeSurface::ensureVisible(qsizetype offset) {
    const QRectF rect = offsetRect(offset);
    const int height = viewport()->height();
    const int width = viewport()->width();
    if (rect.top() < 0) {
        verticalScrollBar()->setValue(verticalScrollBar()->value() + int(std::floor(rect.top())));
    } else if (rect.bottom() > height) {
        verticalScrollBar()->setValue(verticalScrollBar()->value() + int(std::ceil(rect.bottom() - height)));
    }
    // The caret keeps a little room from the edges, so the characters beside it show.
    const qreal room = std::min<qreal>(4 * advance_, width / 4.0);
    if (rect.left() < textInset) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() +
                                        int(std::floor(rect.left() - textInset - room)));
    } else if (rect.right() > width - textInset) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() +
                                        int(std::ceil(rect.right() - width + textInset + room)));
    }
}

void CodeSurface::updateScrollBars() {
    const QSize size = viewport()->size();
    const qreal height = topInset + qreal(lineCount()) * lineHeight_ + overscroll * size.height();
    const qreal width = 2 * textInset + contentWidth_;
    verticalScrollBar()->setRange(
        0, int(std::clamp<qreal>(std::ceil(height - size.height()), 0, largestExtent)));
    verticalScrollBar()->setSingleStep(lineHeight_);
    verticalScrollBar()->setPageStep(std::max(lineHeight_, size.height()));
    horizontalScrollBar()->setRange(
        0, int(std::clamp<qreal>(std::ceil(width - size.width()), 0, largestExtent)));
    horizontalScrollBar()->setSingleStep(int(std::ceil(advance_ * 2)));
    horizontalScrollBar()->setPageStep(std::max(1, size.width()));
}

// ---- painting -------------------------------------------------------------------------------------

void CodeSurface::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QPalette& colors = palette();
    const bool dark = Theme::isDark(colors);
    const int width = viewport()->width();
    const QRect area = event->rect();
    const QColor matchColor =
        DynamicColor{QColor(0xFF, 0xE5, 0x00), QColor(0xC8, 0xA0, 0x00, 0x70)}.resolve(dark);
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    QTextCharFormat selected;
    selected.setBackground(colors.color(group, QPalette::Highlight));
    selected.setForeground(colors.color(group, QPalette::HighlightedText));
    const qsizetype selStart = selectionStart();
    const qsizetype selEnd = selectionEnd();
    const qreal left = textInset - horizontalScrollBar()->value();
    // The part of a line's width on screen.
    const qreal shownFrom = std::max<qreal>(0, lineX(area.left()));
    const qreal shownTo = lineX(area.right() + 1);

    painter.setPen(colors.color(QPalette::Text));
    painter.setClipRect(area);
    const qsizetype first = lineAt(area.top());
    const qsizetype last = lineAt(area.bottom());
    for (qsizetype index = first; index <= last; ++index) {
        const qreal top = lineTop(index);
        if (const auto background = backgroundAt(index)) {
            painter.fillRect(QRectF(0, top, width, lineHeight_), background->resolve(dark));
        }
        Line& l = line(index);
        const qreal baseline = top + (lineHeight_ - ascent_ - descent_) / 2 + ascent_;
        qsizetype piece = l.end > l.start ? pieceAtX(l, shownFrom) : l.pieces;
        for (; piece < l.pieces && pieceX(l, piece) < shownTo; ++piece) {
            const qsizetype start = cut(l, piece);
            const qsizetype end = cut(l, piece + 1);
            QTextLayout& laid = layout(l, piece);
            const QTextLine textLine = laid.lineAt(0);
            const QPointF origin(left + pieceX(l, piece), baseline - textLine.ascent());
            auto match = std::lower_bound(matches_.begin(), matches_.end(), start,
                                          [](const auto& m, qsizetype s) { return m.first + m.second <= s; });
            for (; match != matches_.end() && match->first < end; ++match) {
                const qreal from = textLine.cursorToX(int(std::max(match->first, start) - start));
                const qreal to = textLine.cursorToX(int(std::min(match->first + match->second, end) - start));
                painter.fillRect(QRectF(origin.x() + from, top, std::max(to - from, 2.0), lineHeight_),
                                 matchColor);
            }
            QList<QTextLayout::FormatRange> selections;
            if (selStart < end && selEnd > start) {
                const qsizetype from = std::max(selStart, start);
                selections.append({int(from - start), int(std::min(selEnd, end) - from), selected});
            }
            laid.draw(&painter, origin, selections);
            drawPictures(painter, textLine, origin, start, end, top);
        }
        // A selection that takes the line feed along shows it as a blank after the line.
        if (selStart <= l.end && selEnd > l.end && l.end < text_.size() && piece >= l.pieces) {
            const qreal end = left + pieceX(l, l.pieces);
            painter.fillRect(QRectF(end, top, advance_, lineHeight_), selected.background());
        }
    }
    if (hasFocus() && selStart == selEnd) {
        const QRectF caret = offsetRect(position_);
        painter.fillRect(QRectF(caret.left(), caret.top(), 1, caret.height()), colors.color(QPalette::Text));
    }
    dropLinesBesides(first, last);
    if (onPainted) {
        onPainted();
    }
}

// ---- input ------------------------------------------------------------------------------------------

bool CodeSurface::isFindShortcut(const QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    return modifiers == Qt::ControlModifier && event->key() == Qt::Key_F;
}

bool CodeSurface::isOwnKey(const QKeyEvent* event) {
    static const QKeySequence::StandardKey keys[] = {
        QKeySequence::Copy,
        QKeySequence::SelectAll,
        QKeySequence::MoveToNextChar,
        QKeySequence::MoveToPreviousChar,
        QKeySequence::MoveToNextLine,
        QKeySequence::MoveToPreviousLine,
        QKeySequence::MoveToNextPage,
        QKeySequence::MoveToPreviousPage,
        QKeySequence::MoveToStartOfLine,
        QKeySequence::MoveToEndOfLine,
        QKeySequence::MoveToStartOfDocument,
        QKeySequence::MoveToEndOfDocument,
        QKeySequence::SelectNextChar,
        QKeySequence::SelectPreviousChar,
        QKeySequence::SelectNextLine,
        QKeySequence::SelectPreviousLine,
        QKeySequence::SelectNextPage,
        QKeySequence::SelectPreviousPage,
        QKeySequence::SelectStartOfLine,
        QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfDocument,
        QKeySequence::SelectEndOfDocument,
    };
    return std::any_of(std::begin(keys), std::end(keys), [&](auto key) { return event->matches(key); });
}

bool CodeSurface::event(QEvent* event) {
    // The text's own keys (Ctrl+F while the find bar is wired, copy, select all, moving the caret)
    // come here before a window shortcut can take them.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((onFind && isVisible() && isFindShortcut(key)) || isOwnKey(key)) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool CodeSurface::navigate(QKeyEvent* event) {
    const qsizetype line = lineOf(position_);
    const qsizetype column = position_ - lineStart(line);
    const qsizetype pageLines = std::max<qsizetype>(1, viewport()->height() / lineHeight_ - 1);
    const auto toLine = [&](qsizetype target) {
        target = std::clamp<qsizetype>(target, 0, lineCount() - 1);
        return std::min(lineStart(target) + column, lineEnd(target));
    };
    const auto nextChar = [&] {
        qsizetype p = std::min(text_.size(), position_ + 1);
        if (p < text_.size() && text_[p].isLowSurrogate() && text_[p - 1].isHighSurrogate()) {
            ++p;
        }
        return p;
    };
    const auto previousChar = [&] {
        qsizetype p = std::max<qsizetype>(0, position_ - 1);
        if (p > 0 && text_[p].isLowSurrogate() && text_[p - 1].isHighSurrogate()) {
            --p;
        }
        return p;
    };
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        std::function<qsizetype()> target;
    };
    const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, nextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, previousChar},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, [&] { return toLine(line + 1); }},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine,
         [&] { return toLine(line - 1); }},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage,
         [&] { return toLine(line + pageLines); }},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage,
         [&] { return toLine(line - pageLines); }},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, [&] { return lineStart(line); }},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, [&] { return lineEnd(line); }},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument,
         [] { return qsizetype(0); }},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [&] { return text_.size(); }},
    };
    for (const Move& move : moves) {
        const bool select = event->matches(move.select);
        if (!select && !event->matches(move.move)) {
            continue;
        }
        const bool page =
            move.move == QKeySequence::MoveToNextPage || move.move == QKeySequence::MoveToPreviousPage;
        if (page) {
            // A page moves the view with the caret, as far as the caret moved.
            const qsizetype target = move.target();
            const qsizetype moved = lineOf(target) - line;
            verticalScrollBar()->setValue(verticalScrollBar()->value() + int(moved * lineHeight_));
            moveCursor(target, select);
        } else {
            moveCursor(move.target(), select);
        }
        return true;
    }
    return false;
}

void CodeSurface::keyPressEvent(QKeyEvent* event) {
    if (onFind && isVisible() && isFindShortcut(event)) {
        onFind();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    if (navigate(event)) {
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void CodeSurface::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    pressPoint_ = event->position().toPoint();
    if (!pressed_) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qsizetype at = offsetNear(event->position());
    setSelection((event->modifiers() & Qt::ShiftModifier) ? anchor_ : at, at);
    dragging_ = true;
    dragPoint_ = event->position();
}

void CodeSurface::dragTo(QPointF point) {
    dragPoint_ = point;
    setSelection(anchor_, offsetNear(point));
    if (viewport()->rect().contains(point.toPoint())) {
        dragScroll_.stop();
    } else if (!dragScroll_.isActive()) {
        dragScroll_.start(40, this);
    }
}

void CodeSurface::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        dragTo(event->position());
        return;
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void CodeSurface::timerEvent(QTimerEvent* event) {
    if (event->timerId() != dragScroll_.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    if (!dragging_) {
        dragScroll_.stop();
        return;
    }
    // Dragging past an edge scrolls towards it, faster the farther the pointer is.
    const QRect shown = viewport()->rect();
    const auto beyond = [](qreal value, int low, int high) {
        return value < low ? value - low : value > high ? value - high : 0.0;
    };
    const qreal dy = beyond(dragPoint_.y(), shown.top(), shown.bottom());
    const qreal dx = beyond(dragPoint_.x(), shown.left(), shown.right());
    verticalScrollBar()->setValue(verticalScrollBar()->value() + int(dy));
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + int(dx));
    setSelection(anchor_, offsetNear(dragPoint_));
}

void CodeSurface::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       (point - pressPoint_).manhattanLength() <= QApplication::startDragDistance();
    if (event->button() == Qt::LeftButton) {
        dragging_ = false;
        dragScroll_.stop();
        QClipboard* clipboard = QApplication::clipboard();
        if (clipboard->supportsSelection() && selectionStart() < selectionEnd()) {
            clipboard->setText(selectedText(), QClipboard::Selection);
        }
    }
    pressed_ = false;
    if (!click || !onLink) {
        return;
    }
    const auto offset = offsetAt(point);
    if (!offset || *offset >= text_.size()) {
        return;
    }
    const QUrl link = linkAt(*offset);
    if (link.isValid()) {
        onLink(link);
    }
}

void CodeSurface::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    const qsizetype at = offsetNear(event->position());
    const qsizetype index = lineOf(at);
    const qsizetype lineStart = this->lineStart(index);
    const qsizetype end = lineEnd(index);
    qsizetype from = at;
    qsizetype to = at;
    while (from > lineStart && isWordUnit(text_[from - 1])) {
        --from;
    }
    while (to < end && isWordUnit(text_[to])) {
        ++to;
    }
    if (from == to && to < end) {
        ++to; // not in a word: the character itself
    }
    setSelection(from, to);
    pressed_ = false;
}

void CodeSurface::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copyAction = menu.addAction(QStringLiteral("拷贝"));
    copyAction->setEnabled(selectionStart() < selectionEnd());
    connect(copyAction, &QAction::triggered, this, [this] { copy(); });
    connect(menu.addAction(QStringLiteral("全选")), &QAction::triggered, this, [this] { selectAll(); });
    menu.exec(event->globalPos());
}

void CodeSurface::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void CodeSurface::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// ---- frame ------------------------------------------------------------------------------------------

void CodeSurface::scrollContentsBy(int, int) {
    viewport()->update();
}

void CodeSurface::setMarginWidget(QWidget* widget, int width) {
    margin_ = widget;
    marginWidth_ = width;
    setViewportMargins(width, 0, 0, 0);
    if (margin_) {
        const QRect contents = contentsRect();
        margin_->setGeometry(QRect(contents.left(), contents.top(), width, contents.height()));
        margin_->setVisible(width > 0);
    }
    updateScrollBars();
}

void CodeSurface::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (margin_) {
        const QRect contents = contentsRect();
        margin_->setGeometry(QRect(contents.left(), contents.top(), marginWidth_, contents.height()));
    }
    updateScrollBars();
    if (centreWhenShown_ && isVisible()) {
        scrollToMiddle(*centreWhenShown_);
    }
}

void CodeSurface::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // After the layout that a newly shown surface waits for.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (centreWhenShown_ && isVisible()) {
                scrollToMiddle(*centreWhenShown_);
            }
        },
        Qt::QueuedConnection);
}

void CodeSurface::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    const bool paletteChanged =
        event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange;
    if (paletteChanged) {
        // Colours are resolved into the laid-out pieces.
        lines_.clear();
        viewport()->update();
    }
}

} // namespace vl
