#include "platform/terminal/TerminalView.h"

#include "platform/ApplicationFont.h"
#include "platform/terminal/LocalProcess.h"

#include <QApplication>
#include <QClipboard>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace vl {

namespace {

constexpr int kPadding = 2;
// Repaints follow damage at most once per frame of the display (at most this often when the
// display says nothing); the first one after a quiet spell is at once.
constexpr qreal kFallbackRefreshRate = 60;

bool isWordCharacter(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.') ||
           c == QLatin1Char('/') || c == QLatin1Char('~') || c == QLatin1Char(':') || c == QLatin1Char('@') ||
           c == QLatin1Char('+') || c == QLatin1Char('%') || c == QLatin1Char('#') || c == QLatin1Char('=') ||
           c == QLatin1Char('?') || c == QLatin1Char('&');
}

// The index of the first UTF-16 unit of a row's text that came from column `col` (see
// TerminalEngine::rowText), or -1 when none did.
qsizetype indexAtColumn(const std::vector<int>& columnOf, int col) {
    const auto found = std::find(columnOf.begin(), columnOf.end(), col);
    return found == columnOf.end() ? -1 : qsizetype(found - columnOf.begin());
}

} // namespace

TerminalView::TerminalView(QWidget* parent)
    : QWidget(parent), m_engine(std::make_unique<TerminalEngine>(24, 80)), m_cursorColor(0x30, 0xd1, 0x58),
      m_selectionColor(0x3a, 0x5f, 0x9e), m_matchColor(0xf2, 0xc0, 0x37) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);

    m_engine->onOutput = [this](const QByteArray& bytes) { send(bytes); };
    m_engine->onDamage = [this] { scheduleRepaint(); };
    m_engine->onModesChanged = [this] {
        updateMouseCursor();
        scheduleRepaint();
    };
    m_engine->onBell = [this] { emit bell(); };
    m_engine->onTitle = [this](const QString& title) { emit titleChanged(title); };

    m_scrollBar = new QScrollBar(Qt::Vertical, this);
    m_scrollBar->setRange(0, 0);
    m_scrollBar->setFocusPolicy(Qt::NoFocus);
    m_scrollBar->setCursor(Qt::ArrowCursor);
    updateScrollBarColors();
    connect(m_scrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_syncingScrollBar) {
            setScrollOffset(m_scrollBar->maximum() - value);
        }
    });

    m_findField = new QLineEdit(this);
    m_findField->setPlaceholderText(QStringLiteral("查找"));
    m_findField->setClearButtonEnabled(true);
    m_findField->hide();
    m_findField->installEventFilter(this);
    connect(m_findField, &QLineEdit::textChanged, this, [this](const QString& text) {
        // A new text starts again from the bottom.
        m_matchStart.reset();
        if (text.isEmpty()) {
            clearFind();
        } else {
            find(text, true);
        }
    });

    m_repaintTimer.setSingleShot(true);
    connect(&m_repaintTimer, &QTimer::timeout, this, &TerminalView::flushRepaint);

    setTerminalFont(ApplicationFont::fixedFont());
    resize(640, 400);
}

TerminalView::~TerminalView() {
    // The engine's callbacks point back here; nothing may reach a view being destroyed.
    m_engine->onOutput = nullptr;
    m_engine->onDamage = nullptr;
    m_engine->onModesChanged = nullptr;
    m_engine->onBell = nullptr;
    m_engine->onTitle = nullptr;
    m_findField->removeEventFilter(this);
    if (m_process) {
        disconnect(m_process, nullptr, this, nullptr);
    }
}

// ---- program side

void TerminalView::feed(const QByteArray& bytes) {
    m_engine->feed(bytes);
}

void TerminalView::reset() {
    m_engine->reset();
    m_hasSelection = false;
    m_selecting = false;
    m_matchStart.reset();
    m_scrollAnchor.reset();
    syncScrollBar();
    update();
}

void TerminalView::send(const QByteArray& bytes) {
    sendToDelegate(bytes);
}

void TerminalView::sendToDelegate(const QByteArray& bytes) {
    if (m_sendHandler) {
        m_sendHandler(bytes);
    } else {
        sendToProcess(bytes);
    }
}

void TerminalView::sendToProcess(const QByteArray& bytes) {
    if (m_process && m_process->isRunning()) {
        m_process->write(bytes);
    }
}

void TerminalView::processOutput(const QByteArray& bytes) {
    feed(bytes);
}

bool TerminalView::startProcess(const QString& program, const QStringList& arguments,
                                const QProcessEnvironment& environment, const QString& workingDirectory) {
    if (isProcessRunning()) {
        m_processError = QStringLiteral("A process is already running.");
        return false;
    }
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    auto* process = new LocalProcess(this);
    if (!process->start(program, arguments, environment, workingDirectory, columns(), rows())) {
        m_processError = process->errorString();
        delete process;
        return false;
    }
    m_processError.clear();
    m_process = process;
    connect(process, &LocalProcess::dataReceived, this,
            [this](const QByteArray& bytes) { processOutput(bytes); });
    connect(process, &LocalProcess::finished, this,
            [this](std::optional<int> exitCode) { emit processTerminated(exitCode); });
    return true;
}

bool TerminalView::isProcessRunning() const {
    return m_process && m_process->isRunning();
}

void TerminalView::terminateProcess() {
    if (m_process) {
        m_process->terminate();
    }
}

// ---- look and size

qreal TerminalView::fontLineHeight() const {
    const QFontMetricsF metrics(m_font);
    return std::max<qreal>(1.0, metrics.ascent() + metrics.descent() + metrics.leading());
}

void TerminalView::setTerminalFont(const QFont& font) {
    // Han characters come from one Simplified Chinese family, not from whichever font fontconfig
    // falls back to for the locale (a Japanese one, in Japanese forms, outside Chinese locales).
    m_font = ApplicationFont::withHanFamily(font, ApplicationFont::fixedHanFamily);
    m_font.setKerning(false);
    updateMetrics();
    updateGridSize();
    updateMicroFocus();
    update();
}

void TerminalView::updateMetrics() {
    const QFontMetricsF metrics(m_font);
    m_cellWidth = std::max(1, qRound(metrics.horizontalAdvance(QLatin1Char('M'))));
    m_cellHeight = std::max(1, qCeil(metrics.height()));
    m_ascent = qRound(metrics.ascent());
    m_lineWidth = std::max<qreal>(1.0, qRound(metrics.lineWidth()));
    m_underlineOffset =
        std::clamp<qreal>(qRound(metrics.underlinePos()), 1.0, qreal(m_cellHeight - m_ascent - 1));
    for (int style = 0; style < 4; ++style) {
        QFont styled = m_font;
        styled.setBold(style & 1);
        styled.setItalic(style & 2);
        m_styleFonts[size_t(style)] = styled;
        m_rawFonts[size_t(style)] = QRawFont::fromFont(styled);
        m_cellAdvances[size_t(style)] = QFontMetricsF(styled).horizontalAdvance(QLatin1Char('M'));
        m_glyphs[size_t(style)].clear();
    }
    m_fallbackFonts.clear();
}

QRect TerminalView::contentRect() const {
    // Whether shown yet or not, the bar takes its room (isVisible() is false before the view is shown).
    const int barWidth = m_scrollBar->isHidden() ? 0 : m_scrollBar->width();
    return QRect(0, 0, std::max(0, width() - barWidth), height());
}

void TerminalView::updateGridSize() {
    const int barWidth = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    m_scrollBar->setGeometry(width() - barWidth, 0, barWidth, height());
    const QRect content = contentRect();
    const int cols = std::max(1, (content.width() - 2 * kPadding) / m_cellWidth);
    const int rows = std::max(1, (content.height() - 2 * kPadding) / m_cellHeight);
    if (m_findField) {
        const int fieldWidth = std::min(260, std::max(120, content.width() - 16));
        m_findField->setGeometry(content.right() - fieldWidth - 6, 6, fieldWidth,
                                 m_findField->sizeHint().height());
    }
    if (cols == m_engine->cols() && rows == m_engine->rows()) {
        return;
    }
    m_engine->resize(rows, cols);
    // Without reflow the old places no longer hold the same text.
    m_hasSelection = false;
    m_selecting = false;
    if (m_process) {
        m_process->setWindowSize(cols, rows);
    }
    syncScrollBar();
    update();
    emit sizeChanged(cols, rows);
}

void TerminalView::syncPendingSize() const {
    if (testAttribute(Qt::WA_PendingResizeEvent)) {
        const_cast<TerminalView*>(this)->updateGridSize();
    }
}

void TerminalView::setForegroundColor(const QColor& color) {
    m_engine->setDefaultColors(color, m_engine->defaultBackground());
    update();
}

void TerminalView::setBackgroundColor(const QColor& color) {
    m_engine->setDefaultColors(m_engine->defaultForeground(), color);
    updateScrollBarColors();
    update();
}

void TerminalView::updateScrollBarColors() {
    // The scroll bar belongs to the terminal's surface, not to the window around it.
    const QColor background = m_engine->defaultBackground();
    const bool dark = background.lightnessF() < 0.5;
    QPalette colors = m_scrollBar->palette();
    colors.setColor(QPalette::Window, background);
    colors.setColor(QPalette::Base, background);
    colors.setColor(QPalette::Button, dark ? background.lighter(260) : background.darker(130));
    colors.setColor(QPalette::Dark, dark ? background.lighter(160) : background.darker(160));
    colors.setColor(QPalette::Shadow, dark ? background.lighter(120) : background.darker(180));
    colors.setColor(QPalette::Light, dark ? background.lighter(300) : background.lighter(110));
    m_scrollBar->setPalette(colors);
}

void TerminalView::setCursorColor(const QColor& color) {
    m_cursorColor = color;
    update();
}

void TerminalView::setSelectionColor(const QColor& color) {
    m_selectionColor = color;
    update();
}

void TerminalView::setPaletteColor(int index, const QColor& color) {
    m_engine->setPaletteColor(index, color);
    update();
}

void TerminalView::setPalette256(const std::array<QRgb, 256>& colors) {
    for (int i = 0; i < 256; ++i) {
        m_engine->setPaletteColor(i, QColor::fromRgb(colors[size_t(i)]));
    }
    update();
}

// ---- repaint coalescing

void TerminalView::scheduleRepaint() {
    if (m_repaintTimer.isActive()) {
        return;
    }
    int delay = 0;
    if (m_sinceLastFlush.isValid()) {
        delay = std::max<int>(0, frameInterval() - int(m_sinceLastFlush.elapsed()));
    }
    m_repaintTimer.start(delay);
}

int TerminalView::frameInterval() const {
    const QScreen* display = screen();
    qreal rate = display ? display->refreshRate() : 0;
    if (!(rate >= 1)) {
        rate = kFallbackRefreshRate;
    }
    // A frame is never cut short: at 60 Hz a repaint every 17 ms, not 16.
    return std::max(1, int(std::ceil(1000 / rate)));
}

void TerminalView::flushRepaint() {
    m_sinceLastFlush.start();
    const auto [top, bottom] = m_engine->takeDamage();
    syncScrollBar();
    // While the view is scrolled back it stays on the same lines as output arrives; only when
    // its first line changed is everything to be painted again.
    const int offset = scrollOffset();
    if (lineOf(-offset) != m_paintedTopLine) {
        update();
        return;
    }
    const int visualTop = std::max(0, top + offset);
    const int visualBottom = std::min(rows(), bottom + offset);
    if (visualTop < visualBottom) {
        update(QRect(0, kPadding + visualTop * m_cellHeight, contentRect().width(),
                     (visualBottom - visualTop) * m_cellHeight));
    }
    updateMicroFocus();
}

void TerminalView::syncScrollBar() {
    const int lines = m_engine->scrollbackCount();
    const int offset = scrollOffset();
    m_syncingScrollBar = true;
    if (m_scrollBar->maximum() != lines) {
        m_scrollBar->setRange(0, lines);
    }
    if (m_scrollBar->pageStep() != rows()) {
        // Setting it repaints the bar even when nothing changed.
        m_scrollBar->setPageStep(rows());
    }
    if (m_scrollBar->value() != lines - offset) {
        m_scrollBar->setValue(lines - offset);
    }
    m_syncingScrollBar = false;
}

// ---- scroll-back

int TerminalView::scrollOffset() const {
    if (!m_scrollAnchor) {
        return 0;
    }
    const int64_t offset = m_engine->linesPushed() - *m_scrollAnchor;
    return int(std::clamp<int64_t>(offset, 0, m_engine->scrollbackCount()));
}

void TerminalView::setScrollOffset(int lines) {
    lines = std::clamp(lines, 0, m_engine->scrollbackCount());
    if (lines == 0) {
        m_scrollAnchor.reset();
    } else {
        m_scrollAnchor = m_engine->linesPushed() - lines;
    }
    if (lineOf(-lines) != m_paintedTopLine) {
        update();
    }
    syncScrollBar();
}

// ---- painting

QRect TerminalView::cellRect(int row, int col) const {
    const int visual = row + scrollOffset();
    return QRect(kPadding + col * m_cellWidth, kPadding + visual * m_cellHeight, m_cellWidth, m_cellHeight);
}

QPoint TerminalView::cellAt(const QPointF& point) const {
    const int col = std::clamp(int(std::floor((point.x() - kPadding) / m_cellWidth)), 0, columns() - 1);
    const int visual = std::clamp(int(std::floor((point.y() - kPadding) / m_cellHeight)), 0, rows() - 1);
    return QPoint(col, visual - scrollOffset());
}

TerminalView::Glyph TerminalView::glyphFor(char32_t ch, int style) {
    auto& cache = m_glyphs[size_t(style)];
    const auto found = cache.find(ch);
    if (found != cache.end()) {
        return found->second;
    }
    Glyph glyph;
    const QRawFont& font = m_rawFonts[size_t(style)];
    const QString text = QString::fromUcs4(&ch, 1);
    if (font.isValid() && font.supportsCharacter(uint(ch))) {
        const QList<quint32> glyphs = font.glyphIndexesForString(text);
        if (glyphs.size() == 1 && glyphs.first() != 0) {
            glyph = {0, glyphs.first()};
        }
    }
    if (glyph.font < 0) {
        // A character the terminal font lacks: ask Qt once which font it falls back to, and
        // keep that font's glyph, so such text is drawn on the grid like any other.
        QTextLayout layout(text, m_styleFonts[size_t(style)]);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        if (runs.size() == 1 && runs.first().glyphIndexes().size() == 1 &&
            runs.first().glyphIndexes().first() != 0) {
            const QRawFont fallback = runs.first().rawFont();
            auto at = std::find(m_fallbackFonts.begin(), m_fallbackFonts.end(), fallback);
            if (at == m_fallbackFonts.end()) {
                m_fallbackFonts.push_back(fallback);
                at = m_fallbackFonts.end() - 1;
            }
            glyph = {int(at - m_fallbackFonts.begin()) + 1, runs.first().glyphIndexes().first()};
        }
    }
    if (glyph.font >= 0) {
        const QRawFont& drawn = glyph.font == 0 ? font : m_fallbackFonts[size_t(glyph.font - 1)];
        glyph.advance = drawn.advancesForGlyphIndexes(QList<quint32>{glyph.index}).value(0).x();
        const QRectF ink = drawn.boundingRect(glyph.index);
        glyph.inkLeft = ink.left();
        glyph.inkRight = ink.right();
    }
    cache.emplace(ch, glyph);
    return glyph;
}

int TerminalView::styleOf(const TerminalEngine::Cell& cell) {
    return ((cell.flags & TerminalEngine::Bold) ? 1 : 0) | ((cell.flags & TerminalEngine::Italic) ? 2 : 0);
}

QRawFont TerminalView::cellFont(int row, int col) {
    m_engine->readRow(row, m_rowCells);
    if (col < 0 || size_t(col) >= m_rowCells.size()) {
        return {};
    }
    const TerminalEngine::Cell& cell = m_rowCells[size_t(col)];
    if (cell.ch == 0 || (cell.flags & (TerminalEngine::WideTail | TerminalEngine::Combining))) {
        return {};
    }
    const int style = styleOf(cell);
    const Glyph glyph = glyphFor(cell.ch, style);
    if (glyph.font < 0) {
        return {};
    }
    return glyph.font == 0 ? m_rawFonts[size_t(style)] : m_fallbackFonts[size_t(glyph.font - 1)];
}

void TerminalView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect clip = event->rect();
    const bool reverse = m_engine->reverseVideo();
    const QColor background = reverse ? m_engine->defaultForeground() : m_engine->defaultBackground();
    // Filled in strips no taller than a row: Qt hands tall fills to a thread pool, and waking it
    // costs more than the fill.
    const QRect content = contentRect();
    const int gridBottom = kPadding + rows() * m_cellHeight;
    const int gridRight = kPadding + columns() * m_cellWidth;
    auto fillStrips = [&](const QRect& area) {
        const QRect target = area.intersected(clip);
        for (int y = target.top(); y <= target.bottom(); y += m_cellHeight) {
            painter.fillRect(
                QRect(target.left(), y, target.width(), std::min(m_cellHeight, target.bottom() - y + 1)),
                background);
        }
    };
    fillStrips(QRect(0, 0, content.width(), kPadding));
    fillStrips(QRect(0, gridBottom, content.width(), height() - gridBottom));
    fillStrips(QRect(0, kPadding, kPadding, gridBottom - kPadding));
    fillStrips(QRect(gridRight, kPadding, content.width() - gridRight, gridBottom - kPadding));

    const int offset = scrollOffset();
    m_paintedTopLine = lineOf(-offset);
    // Only the rows and columns inside the area asked for (a caret blink or a repaint under the
    // scroll bar must not cost a whole screen). A wide character may start one column earlier.
    const int first = std::max(0, (clip.top() - kPadding) / m_cellHeight);
    const int last = std::min(rows() - 1, (clip.bottom() - kPadding) / m_cellHeight);
    const int firstCol = std::max(0, (clip.left() - kPadding) / m_cellWidth - 1);
    const int lastCol = std::min(columns() - 1, (clip.right() - kPadding) / m_cellWidth);
    if (clip.left() < gridRight && firstCol <= lastCol) {
        for (int visual = first; visual <= last; ++visual) {
            painter.fillRect(QRect(kPadding + firstCol * m_cellWidth, kPadding + visual * m_cellHeight,
                                   (lastCol - firstCol + 1) * m_cellWidth, m_cellHeight),
                             background);
            paintRow(painter, visual, visual - offset, firstCol, lastCol + 1);
        }
    }
    paintCursor(painter);
    ++m_paintCount;
}

void TerminalView::paintRow(QPainter& painter, int visualRow, int row, int firstCol, int endCol) {
    m_engine->readRow(row, m_rowCells);
    const int cols = std::min<int>(endCol, int(m_rowCells.size()));
    const int y = kPadding + visualRow * m_cellHeight;
    const qreal baseline = y + m_ascent;
    const bool reverse = m_engine->reverseVideo();
    const QRgb defaultBg =
        reverse ? m_engine->defaultForeground().rgb() : m_engine->defaultBackground().rgb();
    const int64_t line = lineOf(row);

    // Columns of this line that are selected or hold the current search match.
    int selectFrom = 0;
    int selectTo = 0;
    if (m_hasSelection) {
        const auto [start, end] = orderedSelection();
        if (line >= start.line && line <= end.line) {
            selectFrom = line == start.line ? start.col : 0;
            selectTo = line == end.line ? end.col : cols;
        }
    }
    int matchFrom = 0;
    int matchTo = 0;
    if (m_matchStart && m_matchStart->line == line) {
        matchFrom = m_matchStart->col;
        matchTo = m_matchEndCol;
    }

    struct Look {
        QRgb fg;
        QRgb bg;
    };
    thread_local std::vector<Look> looks;
    looks.resize(size_t(cols));
    for (int col = firstCol; col < cols; ++col) {
        const TerminalEngine::Cell& cell = m_rowCells[size_t(col)];
        QRgb fg = m_engine->foregroundOf(cell);
        QRgb bg = m_engine->resolve(cell.bg, false);
        if (reverse && TerminalEngine::colorKind(cell.fg) == TerminalEngine::ColorKind::Default) {
            fg = m_engine->defaultBackground().rgb();
        }
        if (reverse && TerminalEngine::colorKind(cell.bg) == TerminalEngine::ColorKind::Default) {
            bg = defaultBg;
        }
        if (cell.flags & TerminalEngine::Inverse) {
            std::swap(fg, bg);
        }
        if (col >= matchFrom && col < matchTo) {
            bg = m_matchColor.rgb();
            fg = qRgb(0, 0, 0);
        } else if (col >= selectFrom && col < selectTo) {
            bg = m_selectionColor.rgb();
        }
        looks[size_t(col)] = {fg, bg};
    }

    // Backgrounds, one rectangle per run of equal colour.
    for (int col = firstCol; col < cols;) {
        const QRgb bg = looks[size_t(col)].bg;
        int end = col + 1;
        while (end < cols && looks[size_t(end)].bg == bg) {
            ++end;
        }
        if (bg != defaultBg) {
            painter.fillRect(kPadding + col * m_cellWidth, y, (end - col) * m_cellWidth, m_cellHeight,
                             QColor(bg));
        }
        col = end;
    }

    // Text: runs of glyphs of one font and colour placed on the grid. Clusters with combining
    // marks, and characters no font has a single glyph for, are laid out by Qt cell by cell.
    QList<quint32> glyphs;
    QList<QPointF> positions;
    const QRawFont* runFont = nullptr;
    QRgb runColor = 0;
    auto flushRun = [&] {
        if (glyphs.isEmpty()) {
            return;
        }
        QGlyphRun run;
        run.setRawFont(*runFont);
        run.setGlyphIndexes(glyphs);
        run.setPositions(positions);
        painter.setPen(QColor(runColor));
        painter.drawGlyphRun(QPointF(0, 0), run);
        glyphs.clear();
        positions.clear();
    };
    for (int col = firstCol; col < cols; ++col) {
        const TerminalEngine::Cell& cell = m_rowCells[size_t(col)];
        if (cell.ch == 0 || cell.ch == U' ' || (cell.flags & TerminalEngine::WideTail)) {
            continue;
        }
        const int style = styleOf(cell);
        const QRgb fg = looks[size_t(col)].fg;
        const qreal x = kPadding + col * m_cellWidth;
        const int span = (cell.flags & TerminalEngine::Wide) ? 2 : 1;
        const Glyph glyph = (cell.flags & TerminalEngine::Combining) ? Glyph{} : glyphFor(cell.ch, style);
        if (glyph.font < 0) {
            flushRun();
            painter.setFont(m_styleFonts[size_t(style)]);
            painter.setPen(QColor(fg));
            const QString text = (cell.flags & TerminalEngine::Combining) ? m_engine->cellText(row, col)
                                                                          : QString::fromUcs4(&cell.ch, 1);
            painter.drawText(QRectF(x, y, span * m_cellWidth, m_cellHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             text);
            continue;
        }
        const QRawFont* font =
            glyph.font == 0 ? &m_rawFonts[size_t(style)] : &m_fallbackFonts[size_t(glyph.font - 1)];
        // A glyph as wide as the font's own is drawn as the font places it (the slack is for the
        // rounding of advances); a wider one is kept inside its cells.
        if (glyph.advance > span * m_cellAdvances[size_t(style)] + 0.01) {
            flushRun();
            painter.setPen(QColor(fg));
            paintGlyphInCells(painter, *font, glyph, x, baseline, span);
            continue;
        }
        if (font != runFont || fg != runColor) {
            flushRun();
            runFont = font;
            runColor = fg;
        }
        glyphs.append(glyph.index);
        positions.append(QPointF(x, baseline));
    }
    flushRun();

    // Underlines and strike-through.
    for (int col = firstCol; col < cols; ++col) {
        const TerminalEngine::Cell& cell = m_rowCells[size_t(col)];
        if (!(cell.flags & (TerminalEngine::Underline | TerminalEngine::Strike))) {
            continue;
        }
        const QRgb fg = looks[size_t(col)].fg;
        int end = col + 1;
        while (end < cols &&
               (m_rowCells[size_t(end)].flags & (TerminalEngine::Underline | TerminalEngine::Strike)) ==
                   (cell.flags & (TerminalEngine::Underline | TerminalEngine::Strike)) &&
               looks[size_t(end)].fg == fg) {
            ++end;
        }
        const qreal x0 = kPadding + col * m_cellWidth;
        const qreal width = (end - col) * m_cellWidth;
        if (cell.flags & TerminalEngine::Underline) {
            const qreal uy = baseline + m_underlineOffset;
            painter.fillRect(QRectF(x0, uy, width, m_lineWidth), QColor(fg));
            if (cell.flags & TerminalEngine::DoubleUnderline) {
                painter.fillRect(QRectF(x0, uy + 2 * m_lineWidth, width, m_lineWidth), QColor(fg));
            }
        }
        if (cell.flags & TerminalEngine::Strike) {
            painter.fillRect(QRectF(x0, y + m_cellHeight / 2.0, width, m_lineWidth), QColor(fg));
        }
        col = end - 1;
    }
}

void TerminalView::paintGlyphInCells(QPainter& painter, const QRawFont& font, const Glyph& glyph, qreal x,
                                     qreal baseline, int span) {
    // A glyph wider than the cells the character is counted in (the full-width form of a sign that
    // programs count one cell, from a CJK font) would cover the next character or run into it. Its
    // ink is centred in the cells, and narrowed to them when it is wider.
    const qreal room = span * m_cellWidth;
    const qreal ink = glyph.inkRight - glyph.inkLeft;
    const qreal scale = ink > room ? room / ink : 1.0;
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes({glyph.index});
    run.setPositions({QPointF(0, 0)});
    painter.save();
    painter.translate(x + (room - ink * scale) / 2 - glyph.inkLeft * scale, baseline);
    painter.scale(scale, 1);
    painter.drawGlyphRun(QPointF(0, 0), run);
    painter.restore();
}

void TerminalView::paintCursor(QPainter& painter) {
    const TerminalEngine::CursorState cursor = m_engine->cursor();
    const int visual = cursor.row + scrollOffset();
    if (visual < 0 || visual >= rows()) {
        return;
    }
    QRect rect = cellRect(cursor.row, cursor.col);
    if (!m_preedit.isEmpty()) {
        // The composition is shown where the text will go, over whatever is there.
        const QFontMetrics metrics(m_font);
        const int width = std::max(m_cellWidth, metrics.horizontalAdvance(m_preedit));
        const QRect area(rect.left(), rect.top(), width, m_cellHeight);
        painter.fillRect(area, m_engine->defaultBackground());
        painter.setFont(m_font);
        painter.setPen(m_engine->defaultForeground());
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, m_preedit);
        painter.fillRect(
            QRectF(area.left(), area.top() + m_ascent + m_underlineOffset, area.width(), m_lineWidth),
            m_engine->defaultForeground());
        return;
    }
    if (!cursor.visible) {
        return;
    }
    m_engine->readRow(cursor.row, m_rowCells);
    const bool inRange = cursor.col >= 0 && size_t(cursor.col) < m_rowCells.size();
    if (inRange && (m_rowCells[size_t(cursor.col)].flags & TerminalEngine::Wide)) {
        rect.setWidth(2 * m_cellWidth);
    }
    if (!hasFocus()) {
        painter.setPen(m_cursorColor);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect.adjusted(0, 0, -1, -1));
        return;
    }
    switch (cursor.shape) {
    case TerminalEngine::CursorState::Shape::Underline:
        painter.fillRect(QRect(rect.left(), rect.bottom() - 1, rect.width(), 2), m_cursorColor);
        return;
    case TerminalEngine::CursorState::Shape::Bar:
        painter.fillRect(QRect(rect.left(), rect.top(), 2, rect.height()), m_cursorColor);
        return;
    case TerminalEngine::CursorState::Shape::Block:
        break;
    }
    painter.fillRect(rect, m_cursorColor);
    const QString text = inRange ? m_engine->cellText(cursor.row, cursor.col) : QString();
    if (!text.isEmpty()) {
        const TerminalEngine::Cell& cell = m_rowCells[size_t(cursor.col)];
        const int style = styleOf(cell);
        painter.setFont(m_styleFonts[size_t(style)]);
        painter.setPen(m_engine->defaultBackground());
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

// ---- events

bool TerminalView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys belong to the program, except Ctrl+Shift and Ctrl+Alt combinations: those go to the
        // window's shortcuts first (the application's commands), and to the program only when no
        // shortcut takes them.
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers();
        const bool applicationShortcut =
            (modifiers & Qt::ControlModifier) && (modifiers & (Qt::ShiftModifier | Qt::AltModifier));
        if (!applicationShortcut) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateGridSize();
}

void TerminalView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateGridSize();
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const int key = event->key();
    if ((modifiers & Qt::ControlModifier) && (modifiers & Qt::ShiftModifier)) {
        switch (key) {
        case Qt::Key_C:
            copy();
            return;
        case Qt::Key_V:
            paste();
            return;
        case Qt::Key_F:
            showFindBar();
            return;
        default:
            break;
        }
    }
    if ((modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == Qt::ShiftModifier) {
        switch (key) {
        case Qt::Key_PageUp:
            scrollBy(std::max(1, rows() - 1));
            return;
        case Qt::Key_PageDown:
            scrollBy(-std::max(1, rows() - 1));
            return;
        case Qt::Key_Insert:
            paste();
            return;
        default:
            break;
        }
    }
    if (m_engine->keyPress(key, modifiers, event->text())) {
        scrollToBottom();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TerminalView::focusNextPrevChild(bool) {
    // Tab belongs to the program.
    return false;
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    m_engine->focusChanged(true);
    update(cellRect(m_engine->cursor().row, m_engine->cursor().col).adjusted(-1, -1, m_cellWidth + 1, 1));
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    m_engine->focusChanged(false);
    update(cellRect(m_engine->cursor().row, m_engine->cursor().col).adjusted(-1, -1, m_cellWidth + 1, 1));
}

bool TerminalView::reportsMouse(Qt::KeyboardModifiers modifiers) const {
    return m_allowMouseReporting && m_engine->mouseMode() != TerminalEngine::MouseMode::Off &&
           !(modifiers & Qt::ShiftModifier);
}

int TerminalView::mouseButtonNumber(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    case Qt::RightButton:
        return 3;
    default:
        return 0;
    }
}

void TerminalView::updateMouseCursor() {
    const bool tracking = m_allowMouseReporting && m_engine->mouseMode() != TerminalEngine::MouseMode::Off;
    setCursor(tracking ? Qt::ArrowCursor : Qt::IBeamCursor);
}

TerminalView::TextPosition TerminalView::boundaryAt(const QPointF& point) const {
    const int visual = std::clamp(int(std::floor((point.y() - kPadding) / m_cellHeight)), 0, rows() - 1);
    const int col = std::clamp(int(std::lround((point.x() - kPadding) / m_cellWidth)), 0, columns());
    return {lineOf(visual - scrollOffset()), col};
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    const QPoint cell = cellAt(event->position());
    const int button = mouseButtonNumber(event->button());
    if (reportsMouse(event->modifiers())) {
        if (button != 0 && cell.y() >= 0) {
            m_engine->mouseMove(cell.y(), cell.x(), event->modifiers());
            m_engine->mouseButton(button, true, event->modifiers());
            m_reportingPress = true;
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (event->modifiers() & Qt::ControlModifier) {
        const QString link = linkTextAt(cell.y(), cell.x());
        if (!link.isEmpty()) {
            requestOpenLink(link);
        }
        event->accept();
        return;
    }
    if (m_sinceDoubleClick.isValid() && m_sinceDoubleClick.elapsed() < QApplication::doubleClickInterval() &&
        (event->position() - m_doubleClickPoint).manhattanLength() < 6) {
        m_sinceDoubleClick.invalidate();
        selectLineAt(cell.y());
        m_selecting = false;
        event->accept();
        return;
    }
    m_selecting = true;
    m_hasSelection = false;
    m_selectionAnchor = m_selectionCursor = boundaryAt(event->position());
    update();
    event->accept();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (reportsMouse(event->modifiers())) {
        mousePressEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QPoint cell = cellAt(event->position());
    selectWordAt(cell.y(), cell.x());
    m_selecting = false;
    m_sinceDoubleClick.start();
    m_doubleClickPoint = event->position();
    event->accept();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    // A drag that began as a selection stays one, whatever the program asks meanwhile.
    if (!m_selecting || !(event->buttons() & Qt::LeftButton)) {
        if (reportsMouse(event->modifiers())) {
            const QPoint cell = cellAt(event->position());
            if (cell.y() >= 0) {
                m_engine->mouseMove(cell.y(), cell.x(), event->modifiers());
            }
        }
        return;
    }
    // Dragging past the top or bottom edge pulls the scroll-back along.
    if (event->position().y() < 0) {
        scrollBy(1);
    } else if (event->position().y() > height()) {
        scrollBy(-1);
    }
    m_selectionCursor = boundaryAt(event->position());
    m_hasSelection = m_selectionCursor != m_selectionAnchor;
    update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    const int button = mouseButtonNumber(event->button());
    if (event->button() == Qt::LeftButton && m_selecting) {
        m_selecting = false;
        m_hasSelection = m_selectionCursor != m_selectionAnchor;
        update();
        return;
    }
    if (m_reportingPress || reportsMouse(event->modifiers())) {
        m_reportingPress = false;
        const QPoint cell = cellAt(event->position());
        if (button != 0) {
            m_engine->mouseMove(std::max(0, cell.y()), cell.x(), event->modifiers());
            m_engine->mouseButton(button, false, event->modifiers());
        }
    }
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    const QPoint angle = event->angleDelta();
    if (reportsMouse(event->modifiers())) {
        const int notches = angle.y() / 120 != 0 ? angle.y() / 120
                                                 : (angle.y() > 0   ? 1
                                                    : angle.y() < 0 ? -1
                                                                    : 0);
        const QPoint cell = cellAt(event->position());
        for (int i = 0; i < std::abs(notches); ++i) {
            m_engine->mouseMove(std::max(0, cell.y()), cell.x(), event->modifiers());
            m_engine->mouseButton(notches > 0 ? 4 : 5, true, event->modifiers());
        }
        event->accept();
        return;
    }
    int lines = 0;
    if (!event->pixelDelta().isNull()) {
        m_wheelRemainder += event->pixelDelta().y();
        lines = int(m_wheelRemainder / m_cellHeight);
        m_wheelRemainder -= lines * m_cellHeight;
    } else {
        m_wheelRemainder += angle.y() * QApplication::wheelScrollLines() / 120.0;
        lines = int(m_wheelRemainder);
        m_wheelRemainder -= lines;
    }
    if (lines != 0) {
        scrollBy(lines);
    }
    event->accept();
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    if (!commit.isEmpty()) {
        m_engine->sendText(commit);
        scrollToBottom();
    }
    m_preedit = event->preeditString();
    const TerminalEngine::CursorState cursor = m_engine->cursor();
    update(QRect(0, cellRect(cursor.row, 0).top(), contentRect().width(), m_cellHeight));
    updateMicroFocus();
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImCursorRectangle: {
        const TerminalEngine::CursorState cursor = m_engine->cursor();
        return cellRect(cursor.row, cursor.col);
    }
    case Qt::ImFont:
        return m_font;
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        return 0;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
        return QString();
    case Qt::ImHints:
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    default:
        return QWidget::inputMethodQuery(query);
    }
}

// ---- selection

std::pair<TerminalView::TextPosition, TerminalView::TextPosition> TerminalView::orderedSelection() const {
    return m_selectionAnchor < m_selectionCursor ? std::pair{m_selectionAnchor, m_selectionCursor}
                                                 : std::pair{m_selectionCursor, m_selectionAnchor};
}

void TerminalView::setSelection(int startRow, int startCol, int endRow, int endCol) {
    m_selectionAnchor = {lineOf(startRow), std::clamp(startCol, 0, columns())};
    m_selectionCursor = {lineOf(endRow), std::clamp(endCol, 0, columns())};
    m_hasSelection = m_selectionAnchor != m_selectionCursor;
    m_selecting = false;
    update();
}

void TerminalView::selectWordAt(int row, int col) {
    std::vector<int> columnOf;
    const QString text = m_engine->rowText(row, &columnOf);
    const qsizetype index = indexAtColumn(columnOf, col);
    if (index < 0 || !isWordCharacter(text.at(index))) {
        clearSelection();
        return;
    }
    qsizetype begin = index;
    while (begin > 0 && isWordCharacter(text.at(begin - 1))) {
        --begin;
    }
    qsizetype end = index + 1;
    while (end < text.size() && isWordCharacter(text.at(end))) {
        ++end;
    }
    const int lastCol = columnOf[size_t(end - 1)];
    std::vector<TerminalEngine::Cell> cells;
    m_engine->readRow(row, cells);
    const int span =
        (size_t(lastCol) < cells.size() && (cells[size_t(lastCol)].flags & TerminalEngine::Wide)) ? 2 : 1;
    setSelection(row, columnOf[size_t(begin)], row, lastCol + span);
}

void TerminalView::selectLineAt(int row) {
    setSelection(row, 0, row, columns());
}

void TerminalView::clearSelection() {
    if (m_hasSelection || m_selecting) {
        m_hasSelection = false;
        m_selecting = false;
        update();
    }
}

bool TerminalView::hasSelection() const {
    return m_hasSelection;
}

QString TerminalView::selectedText() const {
    if (!m_hasSelection) {
        return {};
    }
    const auto [start, end] = orderedSelection();
    const int64_t pushed = m_engine->linesPushed();
    QStringList lines;
    for (int64_t line = start.line; line <= end.line; ++line) {
        const int64_t row = line - pushed;
        if (row < -m_engine->scrollbackCount() || row >= rows()) {
            continue;
        }
        std::vector<int> columnOf;
        const QString text = m_engine->rowText(int(row), &columnOf);
        const int from = line == start.line ? start.col : 0;
        const int to = line == end.line ? end.col : std::numeric_limits<int>::max();
        QString piece;
        for (size_t i = 0; i < columnOf.size(); ++i) {
            if (columnOf[i] >= from && columnOf[i] < to) {
                piece.append(text.at(qsizetype(i)));
            }
        }
        while (piece.endsWith(QLatin1Char(' '))) {
            piece.chop(1);
        }
        lines.append(piece);
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalView::copy() {
    if (m_hasSelection) {
        QApplication::clipboard()->setText(selectedText());
    }
}

void TerminalView::paste() {
    pasteText(QApplication::clipboard()->text());
}

void TerminalView::pasteText(const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    m_engine->paste(text);
    scrollToBottom();
}

// ---- search

bool TerminalView::find(const QString& text, bool backward) {
    if (text.isEmpty()) {
        clearFind();
        return false;
    }
    const int firstRow = -m_engine->scrollbackCount();
    const int lastRow = rows() - 1;
    const int total = lastRow - firstRow + 1;
    if (text.compare(m_matchText, Qt::CaseInsensitive) != 0) {
        m_matchStart.reset();
    }
    m_matchText = text;

    int startRow = backward ? lastRow : firstRow;
    int startCol = -1; // where the previous match began, when searching on from it
    if (m_matchStart) {
        const int64_t row = m_matchStart->line - m_engine->linesPushed();
        if (row >= firstRow && row <= lastRow) {
            startRow = int(row);
            startCol = m_matchStart->col;
        }
    }

    // Every line once in the asked direction, starting on the line of the previous match (only
    // the part beyond that match), and that line once more at the end for the part before it.
    const int steps = startCol < 0 ? total : total + 1;
    for (int step = 0; step < steps; ++step) {
        int row = backward ? startRow - step : startRow + step;
        row = firstRow + ((row - firstRow) % total + total) % total;
        std::vector<int> columnOf;
        const QString line = m_engine->rowText(row, &columnOf);
        std::vector<qsizetype> hits;
        for (qsizetype at = line.indexOf(text, 0, Qt::CaseInsensitive); at >= 0;
             at = line.indexOf(text, at + 1, Qt::CaseInsensitive)) {
            hits.push_back(at);
        }
        const bool beyondPrevious = step == 0 && startCol >= 0;
        qsizetype found = -1;
        if (backward) {
            for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
                if (!beyondPrevious || columnOf[size_t(*it)] < startCol) {
                    found = *it;
                    break;
                }
            }
        } else {
            for (qsizetype hit : hits) {
                if (!beyondPrevious || columnOf[size_t(hit)] > startCol) {
                    found = hit;
                    break;
                }
            }
        }
        if (found < 0) {
            continue;
        }
        std::vector<TerminalEngine::Cell> cells;
        m_engine->readRow(row, cells);
        const int col = columnOf[size_t(found)];
        const int last = columnOf[size_t(found + text.size() - 1)];
        const bool wide = size_t(last) < cells.size() && (cells[size_t(last)].flags & TerminalEngine::Wide);
        m_matchStart = TextPosition{lineOf(row), col};
        m_matchEndCol = last + (wide ? 2 : 1);
        revealRow(row);
        update();
        return true;
    }
    m_matchStart.reset();
    update();
    return false;
}

void TerminalView::clearFind() {
    m_matchStart.reset();
    m_matchText.clear();
    update();
}

std::optional<TerminalView::Match> TerminalView::currentMatch() const {
    if (!m_matchStart) {
        return std::nullopt;
    }
    return Match{int(m_matchStart->line - m_engine->linesPushed()), m_matchStart->col, m_matchEndCol};
}

void TerminalView::revealRow(int row) {
    const int top = -scrollOffset();
    if (row >= top && row < top + rows()) {
        return;
    }
    // Put the row in the middle of the view where the scroll-back allows.
    setScrollOffset(std::max(0, -row + rows() / 2));
}

void TerminalView::showFindBar() {
    m_findField->show();
    m_findField->raise();
    m_findField->setFocus();
    m_findField->selectAll();
}

void TerminalView::hideFindBar() {
    m_findField->hide();
    clearFind();
    setFocus();
}

bool TerminalView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_findField && event->type() == QEvent::KeyPress) {
        // The field's keys stay with the field; none of them reaches the program.
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Escape:
            hideFindBar();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter looks further back; Shift+Enter forward again.
            find(m_findField->text(), !(key->modifiers() & Qt::ShiftModifier));
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- links

QString TerminalView::linkTextAt(int row, int col) const {
    std::vector<int> columnOf;
    const QString text = m_engine->rowText(row, &columnOf);
    const qsizetype index = indexAtColumn(columnOf, col);
    if (index < 0 || text.at(index).isSpace()) {
        return {};
    }
    qsizetype begin = index;
    while (begin > 0 && !text.at(begin - 1).isSpace()) {
        --begin;
    }
    qsizetype end = index + 1;
    while (end < text.size() && !text.at(end).isSpace()) {
        ++end;
    }
    static const QString leading = QStringLiteral("([{<\"'`");
    static const QString trailing = QStringLiteral(")]}>\"'`.,;:!?");
    while (begin < end && leading.contains(text.at(begin))) {
        ++begin;
    }
    while (end > begin && trailing.contains(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

void TerminalView::requestOpenLink(const QString& link) {
    emit linkRequested(link);
}

} // namespace vl
