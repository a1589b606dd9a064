#include "platform/terminal/TerminalEngine.h"

#include <algorithm>
#include <cstring>

namespace vl {

namespace {

constexpr uint16_t kPenFlags = TerminalEngine::Bold | TerminalEngine::Italic | TerminalEngine::Underline |
                               TerminalEngine::DoubleUnderline | TerminalEngine::CurlyUnderline |
                               TerminalEngine::Inverse | TerminalEngine::Strike | TerminalEngine::Blink;
constexpr uint16_t kUnderlines =
    TerminalEngine::Underline | TerminalEngine::DoubleUnderline | TerminalEngine::CurlyUnderline;
// Code points kept in one cell: a base character and its marks; more marks are dropped.
constexpr size_t kMaxCluster = 8;

enum Charset : uint8_t { Ascii = 0, DecGraphics = 1, British = 2 };

// The DEC special graphics set over 0x5f..0x7e: line drawing and a few symbols.
char32_t decGraphic(char32_t ch) {
    static constexpr char16_t table[] = {
        u' ',      u'\u25c6', u'\u2592', u'\u2409', u'\u240c', u'\u240d', u'\u240a', u'\u00b0',
        u'\u00b1', u'\u2424', u'\u240b', u'\u2518', u'\u2510', u'\u250c', u'\u2514', u'\u253c',
        u'\u23ba', u'\u23bb', u'\u2500', u'\u23bc', u'\u23bd', u'\u251c', u'\u2524', u'\u2534',
        u'\u252c', u'\u2502', u'\u2264', u'\u2265', u'\u03c0', u'\u2260', u'\u00a3', u'\u00b7',
    };
    return ch >= 0x5f && ch <= 0x7e ? char32_t(table[ch - 0x5f]) : ch;
}

bool isBlankLine(const std::vector<TerminalEngine::Cell>& cells) {
    for (const auto& cell : cells) {
        if ((cell.ch != 0 && cell.ch != U' ') || cell.bg != 0 ||
            (cell.flags & (TerminalEngine::Inverse | kUnderlines | TerminalEngine::Strike))) {
            return false;
        }
    }
    return true;
}

} // namespace

// The parser and the receiver of what it finds.
class TerminalEngine::Dispatch final : public TerminalParser::Handler {
public:
    explicit Dispatch(TerminalEngine& engine) : parser(*this), m_engine(engine) {}
    void printAscii(const char* text, size_t length) override { m_engine.printAscii(text, length); }
    void print(char32_t ch) override { m_engine.print(ch); }
    void control(char32_t code) override { m_engine.control(code); }
    void escape(const TerminalParser::Sequence& sequence) override { m_engine.escape(sequence); }
    void csi(const TerminalParser::Sequence& sequence) override { m_engine.csi(sequence); }
    void osc(std::string_view text) override { m_engine.osc(text.data(), text.size()); }

    TerminalParser parser;

private:
    TerminalEngine& m_engine;
};

TerminalEngine::TerminalEngine(int rows, int cols, int scrollbackLimit)
    : m_dispatch(std::make_unique<Dispatch>(*this)), m_rows(std::clamp(rows, 1, kMaxRows)),
      m_cols(std::clamp(cols, 1, kMaxCols)),
      m_scrollbackLimit(std::clamp(scrollbackLimit, 0, kMaxScrollback)), m_defaultFg(qRgb(0xe0, 0xe0, 0xe0)),
      m_defaultBg(qRgb(0x11, 0x11, 0x11)) {
    for (int i = 0; i < 256; ++i) {
        m_palette[size_t(i)] = xtermColor(i);
    }
    for (Screen* screen : {&m_primary, &m_alternate}) {
        screen->lines.resize(size_t(m_rows));
        clearScreen(*screen);
    }
    hardReset();
    m_modesChanged = false;
    m_damageTop = m_damageBottom = 0;
    m_damageReported = false;
}

TerminalEngine::~TerminalEngine() = default;

// ---- feeding

void TerminalEngine::feed(const char* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    OutputBatch batch(*this);
    m_damageReported = false;
    const int row = m_row;
    const int col = m_col;
    m_dispatch->parser.feed(bytes, length);
    if (row != m_row || col != m_col) {
        markDamage(row, row + 1);
        markDamage(m_row, m_row + 1);
    }
    if (m_damageReported && onDamage) {
        onDamage();
    }
    deliverEvents();
}

void TerminalEngine::deliverEvents() {
    if (std::exchange(m_modesChanged, false) && onModesChanged) {
        onModesChanged();
    }
    if (std::exchange(m_titleChanged, false) && onTitle) {
        onTitle(m_title);
    }
    if (std::exchange(m_bellRung, false) && onBell) {
        onBell();
    }
}

void TerminalEngine::reply(const QByteArray& bytes) {
    m_pendingOutput.append(bytes);
    if (m_batchDepth == 0) {
        flushOutput();
    }
}

void TerminalEngine::flushOutput() {
    if (m_pendingOutput.isEmpty()) {
        return;
    }
    const QByteArray bytes = std::exchange(m_pendingOutput, QByteArray());
    if (onOutput) {
        onOutput(bytes);
    }
}

void TerminalEngine::markDamage(int top, int bottom) {
    top = std::clamp(top, 0, m_rows);
    bottom = std::clamp(bottom, 0, m_rows);
    if (top >= bottom) {
        return;
    }
    if (m_damageTop >= m_damageBottom) {
        m_damageTop = top;
        m_damageBottom = bottom;
    } else {
        m_damageTop = std::min(m_damageTop, top);
        m_damageBottom = std::max(m_damageBottom, bottom);
    }
    m_damageReported = true;
}

std::pair<int, int> TerminalEngine::takeDamage() {
    const std::pair<int, int> damage{m_damageTop, m_damageBottom};
    m_damageTop = m_damageBottom = 0;
    return damage;
}

// ---- size and reset

void TerminalEngine::resize(int rows, int cols) {
    rows = std::clamp(rows, 1, kMaxRows);
    cols = std::clamp(cols, 1, kMaxCols);
    if (rows == m_rows && cols == m_cols) {
        return;
    }
    OutputBatch batch(*this);
    const bool alternate = m_screen == &m_alternate;
    int primaryRow = alternate ? m_saved[0].row : m_row;
    int alternateRow = alternate ? m_row : m_saved[1].row;
    resizeScreen(m_primary, true, rows, cols, primaryRow);
    resizeScreen(m_alternate, false, rows, cols, alternateRow);
    m_rows = rows;
    m_cols = cols;
    m_row = alternate ? alternateRow : primaryRow;
    (alternate ? m_saved[0] : m_saved[1]).row = alternate ? primaryRow : alternateRow;
    for (SavedCursor& saved : m_saved) {
        saved.row = std::clamp(saved.row, 0, rows - 1);
        saved.col = std::clamp(saved.col, 0, cols - 1);
        saved.pendingWrap = false;
    }
    m_col = std::min(m_col, cols - 1);
    m_pendingWrap = false;
    m_top = 0;
    m_bottom = rows - 1;
    m_left = 0;
    m_right = cols - 1;
    const size_t oldCols = m_tabStops.size();
    m_tabStops.resize(size_t(cols));
    for (size_t col = oldCols; col < m_tabStops.size(); ++col) {
        m_tabStops[col] = col % 8 == 0;
    }
    m_damageReported = false;
    markDamage(0, rows);
    if (onDamage) {
        onDamage();
    }
}

void TerminalEngine::resizeScreen(Screen& screen, bool primary, int rows, int cols, int& cursorRow) {
    std::vector<Line> lines;
    lines.reserve(size_t(std::max(rows, m_rows)));
    for (int row = 0; row < m_rows; ++row) {
        lines.push_back(std::move(screen.lines[size_t((screen.top + row) % m_rows)]));
    }
    if (rows < m_rows) {
        int excess = m_rows - rows;
        // Empty rows below the cursor go first, then rows leave at the top (into the scroll-back).
        while (excess > 0 && int(lines.size()) - 1 > cursorRow && isBlankLine(lines.back().cells)) {
            lines.pop_back();
            --excess;
        }
        for (int i = 0; i < excess; ++i) {
            if (primary) {
                pushLine(lines[size_t(i)]);
            }
        }
        lines.erase(lines.begin(), lines.begin() + excess);
        cursorRow -= excess;
    } else if (rows > m_rows) {
        int extra = rows - m_rows;
        if (primary) {
            // A taller terminal takes lines back from the scroll-back.
            const int back = std::min(extra, int(m_ringCount));
            std::vector<Line> restored(static_cast<size_t>(back));
            for (int i = back - 1; i >= 0; --i) {
                Line& newest = m_ring[(m_ringStart + m_ringCount - 1) % m_ring.size()];
                restored[size_t(i)] = std::move(newest);
                newest = Line();
                --m_ringCount;
                --m_linesPushed;
            }
            lines.insert(lines.begin(), std::make_move_iterator(restored.begin()),
                         std::make_move_iterator(restored.end()));
            cursorRow += back;
            extra -= back;
        }
        for (int i = 0; i < extra; ++i) {
            lines.emplace_back();
        }
    }
    for (Line& line : lines) {
        line.cells.resize(size_t(cols));
        if (!line.clusters.empty()) {
            removeClusters(line, cols, int(line.cells.size()) + kMaxCols);
        }
        fixWideBoundary(line, cols);
    }
    screen.lines = std::move(lines);
    screen.top = 0;
    cursorRow = std::clamp(cursorRow, 0, rows - 1);
}

void TerminalEngine::clearScreen(Screen& screen) {
    const Cell empty;
    for (Line& line : screen.lines) {
        line.cells.assign(size_t(m_cols), empty);
        line.clusters.clear();
    }
    screen.top = 0;
}

void TerminalEngine::reset() {
    OutputBatch batch(*this);
    m_dispatch->parser.reset();
    hardReset();
    clearScrollback();
    m_title.clear();
    markDamage(0, m_rows);
    if (onDamage) {
        onDamage();
    }
    m_modesChanged = false;
    if (onModesChanged) {
        onModesChanged();
    }
}

void TerminalEngine::clearScrollback() {
    m_ring.clear();
    m_ringStart = 0;
    m_ringCount = 0;
}

void TerminalEngine::resetTabs() {
    m_tabStops.assign(size_t(m_cols), 0);
    for (size_t col = 0; col < m_tabStops.size(); col += 8) {
        m_tabStops[col] = 1;
    }
}

void TerminalEngine::softReset() {
    m_cursorVisible = true;
    m_originMode = false;
    m_autowrap = true;
    m_insertMode = false;
    m_appCursor = false;
    m_appKeypad = false;
    m_marginMode = false;
    m_top = 0;
    m_bottom = m_rows - 1;
    m_left = 0;
    m_right = m_cols - 1;
    m_pen = Cell();
    m_charsets = {};
    m_shift = 0;
    m_saved = {};
    m_pendingWrap = false;
    setMouseMode(MouseMode::Off);
    modesChanged();
}

void TerminalEngine::hardReset() {
    softReset();
    if (m_screen != &m_primary) {
        m_screen = &m_primary;
    }
    m_altScreen = false;
    clearScreen(m_primary);
    clearScreen(m_alternate);
    m_row = 0;
    m_col = 0;
    m_newlineMode = false;
    m_bracketedPaste = false;
    m_focusReports = false;
    m_mouseProtocol = MouseProtocol::X10;
    m_mouseButtons = 0;
    m_cursorBlink = true;
    m_cursorShape = CursorState::Shape::Block;
    if (m_reverseVideo) {
        m_reverseVideo = false;
    }
    m_lastChar = 0;
    resetTabs();
    markDamage(0, m_rows);
}

// ---- cells and rows

TerminalEngine::Cell TerminalEngine::blank() const {
    // Erased cells take the current colours (xterm's background colour erase), no attributes.
    Cell cell;
    cell.fg = m_pen.fg;
    cell.bg = m_pen.bg;
    return cell;
}

void TerminalEngine::resetLine(Line& line, const Cell& blank) const {
    line.cells.assign(size_t(m_cols), blank);
    line.clusters.clear();
}

void TerminalEngine::removeClusters(Line& line, int from, int to) {
    if (line.clusters.empty()) {
        return;
    }
    std::erase_if(line.clusters,
                  [&](const auto& cluster) { return cluster.first >= from && cluster.first < to; });
}

// Keeps the two halves of wide characters together at the border between col - 1 and col: a
// half whose partner was overwritten, moved or cut off becomes an empty cell.
void TerminalEngine::fixWideBoundary(Line& line, int col) {
    const int size = int(line.cells.size());
    if (col < size && col >= 0 && (line.cells[size_t(col)].flags & WideTail) &&
        (col == 0 || !(line.cells[size_t(col - 1)].flags & Wide))) {
        Cell& tail = line.cells[size_t(col)];
        tail.ch = 0;
        tail.flags &= uint16_t(~WideTail);
    }
    if (col > 0 && col - 1 < size && (line.cells[size_t(col - 1)].flags & Wide) &&
        (col >= size || !(line.cells[size_t(col)].flags & WideTail))) {
        Cell& head = line.cells[size_t(col - 1)];
        head.ch = 0;
        head.flags &= uint16_t(~(Wide | Combining));
        removeClusters(line, col - 1, col);
    }
}

void TerminalEngine::clearCells(Line& line, int from, int to, const Cell& blank) {
    from = std::clamp(from, 0, int(line.cells.size()));
    to = std::clamp(to, from, int(line.cells.size()));
    std::fill(line.cells.begin() + from, line.cells.begin() + to, blank);
    removeClusters(line, from, to);
    fixWideBoundary(line, from);
    fixWideBoundary(line, to);
}

// Moves count cells from column `from` to column `to` within one line, with their marks.
void TerminalEngine::moveCells(Line& line, int from, int to, int count) {
    if (count <= 0 || from == to) {
        return;
    }
    auto begin = line.cells.begin();
    if (to < from) {
        std::copy(begin + from, begin + from + count, begin + to);
    } else {
        std::copy_backward(begin + from, begin + from + count, begin + to + count);
    }
    if (!line.clusters.empty()) {
        std::vector<std::pair<int, std::u32string>> kept;
        for (auto& cluster : line.clusters) {
            if (cluster.first >= from && cluster.first < from + count) {
                kept.emplace_back(cluster.first + (to - from), std::move(cluster.second));
            } else if (cluster.first < to || cluster.first >= to + count) {
                kept.push_back(std::move(cluster));
            }
        }
        line.clusters = std::move(kept);
    }
}

// Copies the columns [first, end) of one line over the same columns of another.
void TerminalEngine::copyCells(Line& to, const Line& from, int first, int end) {
    std::copy(from.cells.begin() + first, from.cells.begin() + end, to.cells.begin() + first);
    removeClusters(to, first, end);
    for (const auto& cluster : from.clusters) {
        if (cluster.first >= first && cluster.first < end) {
            to.clusters.push_back(cluster);
        }
    }
    fixWideBoundary(to, first);
    fixWideBoundary(to, end);
}

// Hands a row that leaves the screen to the scroll-back whole. The row is left holding storage
// to reuse (the oldest scroll-back line's, once the scroll-back is full); its content is stale.
void TerminalEngine::pushLine(Line& row) {
    ++m_linesPushed;
    const size_t limit = size_t(m_scrollbackLimit);
    if (limit == 0) {
        return;
    }
    if (m_ringCount < m_ring.size()) {
        std::swap(m_ring[(m_ringStart + m_ringCount) % m_ring.size()], row);
        ++m_ringCount;
    } else if (m_ring.size() < limit) {
        // Still growing: the ring is contiguous from 0 while it grows.
        m_ring.push_back(std::move(row));
        row = Line();
        ++m_ringCount;
    } else {
        std::swap(m_ring[m_ringStart], row);
        m_ringStart = (m_ringStart + 1) % m_ring.size();
    }
}

// Rotates the rows [top, bottom] up by count (down when negative), moving rows, not cells.
void TerminalEngine::rotateRows(int top, int bottom, int count) {
    const int height = bottom - top + 1;
    count = ((count % height) + height) % height;
    if (count == 0) {
        return;
    }
    m_scratch.clear();
    for (int i = 0; i < height; ++i) {
        m_scratch.push_back(std::move(line(top + (i + count) % height)));
    }
    for (int i = 0; i < height; ++i) {
        line(top + i) = std::move(m_scratch[size_t(i)]);
    }
    m_scratch.clear();
}

// Scrolls the region [top, bottom] x [m_left, m_right] up by count rows. keep: rows that leave
// the top of the primary screen go to the scroll-back.
void TerminalEngine::scrollUp(int top, int bottom, int count, bool keep) {
    if (top > bottom) {
        return;
    }
    count = std::min(count, bottom - top + 1);
    if (count <= 0) {
        return;
    }
    const Cell empty = blank();
    markDamage(top, bottom + 1);
    if (m_left != 0 || m_right != m_cols - 1) {
        for (int row = top; row + count <= bottom; ++row) {
            copyCells(line(row), line(row + count), m_left, m_right + 1);
        }
        for (int row = std::max(top, bottom - count + 1); row <= bottom; ++row) {
            clearCells(line(row), m_left, m_right + 1, empty);
        }
        return;
    }
    const bool toScrollback = keep && top == 0 && m_screen == &m_primary;
    if (top == 0 && bottom == m_rows - 1) {
        // The whole screen: the ring's first row becomes its last.
        for (int i = 0; i < count; ++i) {
            Line& leaving = line(0);
            if (toScrollback) {
                pushLine(leaving);
            }
            resetLine(leaving, empty);
            m_screen->top = m_screen->top + 1 == m_rows ? 0 : m_screen->top + 1;
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        Line& leaving = line(top + i);
        if (toScrollback) {
            pushLine(leaving);
        }
        resetLine(leaving, empty);
    }
    rotateRows(top, bottom, count);
}

void TerminalEngine::scrollDown(int top, int bottom, int count) {
    if (top > bottom) {
        return;
    }
    count = std::min(count, bottom - top + 1);
    if (count <= 0) {
        return;
    }
    const Cell empty = blank();
    markDamage(top, bottom + 1);
    if (m_left != 0 || m_right != m_cols - 1) {
        for (int row = bottom; row - count >= top; --row) {
            copyCells(line(row), line(row - count), m_left, m_right + 1);
        }
        for (int row = top; row < top + count; ++row) {
            clearCells(line(row), m_left, m_right + 1, empty);
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        resetLine(line(bottom - i), empty);
    }
    rotateRows(top, bottom, -count);
}

// ---- printing

void TerminalEngine::printAscii(const char* text, size_t length) {
    if (m_charsets[size_t(m_shift)] != Ascii || m_insertMode || !m_autowrap) {
        for (size_t i = 0; i < length; ++i) {
            print(char32_t(uint8_t(text[i])));
        }
        return;
    }
    Cell proto = m_pen;
    proto.flags &= kPenFlags;
    while (length > 0) {
        if (m_pendingWrap) {
            wrapLine();
        }
        const int right = rightEdge();
        const int count = int(std::min<size_t>(length, size_t(right - m_col + 1)));
        Line& row = line(m_row);
        Cell* cells = row.cells.data() + m_col;
        for (int i = 0; i < count; ++i) {
            proto.ch = char32_t(uint8_t(text[i]));
            cells[i] = proto;
        }
        if (!row.clusters.empty()) {
            removeClusters(row, m_col, m_col + count);
        }
        fixWideBoundary(row, m_col);
        fixWideBoundary(row, m_col + count);
        markDamage(m_row, m_row + 1);
        m_lastChar = proto.ch;
        text += count;
        length -= size_t(count);
        if (m_col + count > right) {
            m_col = right;
            m_pendingWrap = true;
        } else {
            m_col += count;
        }
    }
}

void TerminalEngine::print(char32_t ch) {
    switch (m_charsets[size_t(m_shift)]) {
    case DecGraphics:
        ch = decGraphic(ch);
        break;
    case British:
        ch = ch == U'#' ? U'\u00a3' : ch;
        break;
    default:
        break;
    }
    int width = terminalCharWidth(ch);
    if (width == 0) {
        combine(ch);
        return;
    }
    if (m_pendingWrap) {
        wrapLine();
    }
    int right = rightEdge();
    if (width == 2 && right == leftEdge()) {
        // No room for two columns anywhere on the line: shown in one.
        width = 1;
    }
    if (width == 2 && m_col == right) {
        if (m_autowrap) {
            wrapLine();
            right = rightEdge();
        } else {
            m_col = right - 1;
        }
    }
    if (m_insertMode) {
        insertCells(width);
    }
    Line& row = line(m_row);
    Cell cell = m_pen;
    cell.flags &= kPenFlags;
    cell.ch = ch;
    removeClusters(row, m_col, m_col + width);
    if (width == 2) {
        cell.flags |= Wide;
        row.cells[size_t(m_col)] = cell;
        cell.ch = 0;
        cell.flags = uint16_t((cell.flags & ~Wide) | WideTail);
        row.cells[size_t(m_col + 1)] = cell;
    } else {
        row.cells[size_t(m_col)] = cell;
    }
    fixWideBoundary(row, m_col);
    fixWideBoundary(row, m_col + width);
    markDamage(m_row, m_row + 1);
    m_lastChar = ch;
    if (m_col + width > right) {
        m_col = right;
        m_pendingWrap = m_autowrap;
    } else {
        m_col += width;
    }
}

// A mark joins the character before the cursor.
void TerminalEngine::combine(char32_t ch) {
    int col = m_pendingWrap ? m_col : m_col - 1;
    if (col < 0) {
        return;
    }
    Line& row = line(m_row);
    if ((row.cells[size_t(col)].flags & WideTail) && col > 0) {
        --col;
    }
    Cell& cell = row.cells[size_t(col)];
    if (cell.ch == 0 || (cell.flags & WideTail)) {
        return;
    }
    if (!(cell.flags & Combining)) {
        cell.flags |= Combining;
        removeClusters(row, col, col + 1);
        row.clusters.emplace_back(col, std::u32string{cell.ch, ch});
    } else {
        for (auto& [clusterCol, text] : row.clusters) {
            if (clusterCol == col) {
                if (text.size() < kMaxCluster) {
                    text.push_back(ch);
                }
                break;
            }
        }
    }
    markDamage(m_row, m_row + 1);
}

// ---- cursor motion and editing

void TerminalEngine::wrapLine() {
    m_pendingWrap = false;
    m_col = leftEdge();
    lineFeed();
}

void TerminalEngine::lineFeed() {
    m_pendingWrap = false;
    if (m_row == m_bottom && m_col >= m_left && m_col <= m_right) {
        scrollUp(m_top, m_bottom, 1, true);
    } else if (m_row < m_rows - 1) {
        ++m_row;
    }
}

void TerminalEngine::reverseIndex() {
    m_pendingWrap = false;
    if (m_row == m_top && m_col >= m_left && m_col <= m_right) {
        scrollDown(m_top, m_bottom, 1);
    } else if (m_row > 0) {
        --m_row;
    }
}

void TerminalEngine::carriageReturn() {
    m_pendingWrap = false;
    m_col = leftEdge();
}

void TerminalEngine::tab(int count) {
    m_pendingWrap = false;
    if (count > 0) {
        const int right = rightEdge();
        while (count-- > 0 && m_col < right) {
            do {
                ++m_col;
            } while (m_col < right && !m_tabStops[size_t(m_col)]);
        }
    } else {
        const int left = leftEdge();
        while (count++ < 0 && m_col > left) {
            do {
                --m_col;
            } while (m_col > left && !m_tabStops[size_t(m_col)]);
        }
    }
}

// Moves to a row and column of the screen, or of the margins in origin mode.
void TerminalEngine::moveTo(int row, int col) {
    m_pendingWrap = false;
    if (m_originMode) {
        m_row = std::clamp(row + m_top, m_top, m_bottom);
        m_col = std::clamp(col + m_left, m_left, m_right);
    } else {
        m_row = std::clamp(row, 0, m_rows - 1);
        m_col = std::clamp(col, 0, m_cols - 1);
    }
}

void TerminalEngine::eraseInLine(int mode) {
    m_pendingWrap = false;
    Line& row = line(m_row);
    const Cell empty = blank();
    switch (mode) {
    case 0:
        clearCells(row, m_col, m_cols, empty);
        break;
    case 1:
        clearCells(row, 0, m_col + 1, empty);
        break;
    case 2:
        clearCells(row, 0, m_cols, empty);
        break;
    default:
        return;
    }
    markDamage(m_row, m_row + 1);
}

void TerminalEngine::eraseInDisplay(int mode) {
    const Cell empty = blank();
    switch (mode) {
    case 0:
        eraseInLine(0);
        for (int row = m_row + 1; row < m_rows; ++row) {
            resetLine(line(row), empty);
        }
        markDamage(m_row, m_rows);
        break;
    case 1:
        eraseInLine(1);
        for (int row = 0; row < m_row; ++row) {
            resetLine(line(row), empty);
        }
        markDamage(0, m_row + 1);
        break;
    case 2:
        for (int row = 0; row < m_rows; ++row) {
            resetLine(line(row), empty);
        }
        markDamage(0, m_rows);
        break;
    default:
        break;
    }
}

void TerminalEngine::insertCells(int count) {
    if (m_col < m_left || m_col > m_right) {
        return;
    }
    m_pendingWrap = false;
    const int right = m_right;
    count = std::min(count, right - m_col + 1);
    Line& row = line(m_row);
    removeClusters(row, right - count + 1, right + 1);
    moveCells(row, m_col, m_col + count, right - m_col + 1 - count);
    clearCells(row, m_col, m_col + count, blank());
    fixWideBoundary(row, right + 1);
    markDamage(m_row, m_row + 1);
}

void TerminalEngine::deleteCells(int count) {
    if (m_col < m_left || m_col > m_right) {
        return;
    }
    m_pendingWrap = false;
    const int right = m_right;
    count = std::min(count, right - m_col + 1);
    Line& row = line(m_row);
    removeClusters(row, m_col, m_col + count);
    moveCells(row, m_col + count, m_col, right - m_col + 1 - count);
    clearCells(row, right - count + 1, right + 1, blank());
    fixWideBoundary(row, m_col);
    fixWideBoundary(row, right + 1);
    markDamage(m_row, m_row + 1);
}

void TerminalEngine::insertLines(int count) {
    if (!insideMargins()) {
        return;
    }
    scrollDown(m_row, m_bottom, count);
    m_col = m_left;
    m_pendingWrap = false;
}

void TerminalEngine::deleteLines(int count) {
    if (!insideMargins()) {
        return;
    }
    scrollUp(m_row, m_bottom, count, false);
    m_col = m_left;
    m_pendingWrap = false;
}

void TerminalEngine::saveCursor() {
    SavedCursor& saved = m_saved[m_screen == &m_primary ? 0 : 1];
    saved.row = m_row;
    saved.col = m_col;
    saved.pendingWrap = m_pendingWrap;
    saved.pen = m_pen;
    saved.originMode = m_originMode;
    saved.charsets = m_charsets;
    saved.shift = m_shift;
}

void TerminalEngine::restoreCursor() {
    const SavedCursor& saved = m_saved[m_screen == &m_primary ? 0 : 1];
    m_row = std::clamp(saved.row, 0, m_rows - 1);
    m_col = std::clamp(saved.col, 0, m_cols - 1);
    m_pendingWrap = saved.pendingWrap && m_autowrap;
    m_pen = saved.pen;
    m_originMode = saved.originMode;
    m_charsets = saved.charsets;
    m_shift = saved.shift;
}

void TerminalEngine::switchScreen(bool alternate) {
    Screen* target = alternate ? &m_alternate : &m_primary;
    if (m_screen == target) {
        return;
    }
    m_screen = target;
    m_altScreen = alternate;
    markDamage(0, m_rows);
    modesChanged();
}

void TerminalEngine::setMouseMode(MouseMode mode) {
    if (m_mouseMode != mode) {
        m_mouseMode = mode;
        modesChanged();
    }
}

// ---- controls and sequences

void TerminalEngine::control(char32_t code) {
    switch (code) {
    case 0x07:
        m_bellRung = true;
        break;
    case 0x08:
        m_pendingWrap = false;
        if (m_col > leftEdge()) {
            --m_col;
        }
        break;
    case 0x09:
        tab(1);
        break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
        lineFeed();
        if (m_newlineMode) {
            carriageReturn();
        }
        break;
    case 0x0d:
        carriageReturn();
        break;
    case 0x0e:
        m_shift = 1;
        break;
    case 0x0f:
        m_shift = 0;
        break;
    case 0x84: // IND
        lineFeed();
        break;
    case 0x85: // NEL
        lineFeed();
        carriageReturn();
        break;
    case 0x88: // HTS
        m_tabStops[size_t(m_col)] = 1;
        break;
    case 0x8d: // RI
        reverseIndex();
        break;
    default:
        break;
    }
}

void TerminalEngine::escape(const TerminalParser::Sequence& seq) {
    const char intermediate = seq.intermediate();
    if (seq.intermediateCount == 0) {
        switch (seq.final) {
        case '7':
            saveCursor();
            break;
        case '8':
            restoreCursor();
            break;
        case 'D':
            control(0x84);
            break;
        case 'E':
            control(0x85);
            break;
        case 'H':
            control(0x88);
            break;
        case 'M':
            control(0x8d);
            break;
        case 'c':
            hardReset();
            break;
        case '=':
            m_appKeypad = true;
            break;
        case '>':
            m_appKeypad = false;
            break;
        default:
            break;
        }
        return;
    }
    if (seq.intermediateCount != 1) {
        return;
    }
    switch (intermediate) {
    case '(':
    case ')':
    case '*':
    case '+':
        m_charsets[size_t(intermediate - '(')] = seq.final == '0'   ? DecGraphics
                                                 : seq.final == 'A' ? British
                                                                    : Ascii;
        break;
    case '#':
        if (seq.final == '8') {
            // Screen alignment test: the screen filled with E.
            m_top = 0;
            m_bottom = m_rows - 1;
            m_left = 0;
            m_right = m_cols - 1;
            Cell e;
            e.ch = U'E';
            for (int row = 0; row < m_rows; ++row) {
                resetLine(line(row), e);
            }
            moveTo(0, 0);
            markDamage(0, m_rows);
        }
        break;
    default:
        break;
    }
}

void TerminalEngine::osc(const char* text, size_t length) {
    const std::string_view command(text, length);
    const size_t separator = command.find(';');
    if (separator == std::string_view::npos) {
        return;
    }
    const std::string_view number = command.substr(0, separator);
    if (number == "0" || number == "2") {
        m_title = QString::fromUtf8(text + separator + 1, qsizetype(length - separator - 1));
        m_titleChanged = true;
    }
}

void TerminalEngine::csi(const TerminalParser::Sequence& seq) {
    const char intermediate = seq.intermediate();
    if (seq.intermediateCount > 1) {
        return;
    }
    if (seq.prefix == '?' && intermediate == 0) {
        switch (seq.final) {
        case 'h':
        case 'l':
            setMode(seq, seq.final == 'h');
            return;
        case 'J':
            eraseInDisplay(seq.param(0, 0));
            return;
        case 'K':
            eraseInLine(seq.param(0, 0));
            return;
        default:
            return;
        }
    }
    if (seq.prefix == '?' && intermediate == '$' && seq.final == 'p') {
        // Which state a private mode is in: 1 set, 2 reset, 0 not known.
        const int mode = seq.param(0, 0);
        int state = 0;
        switch (mode) {
        case 1:
            state = m_appCursor ? 1 : 2;
            break;
        case 5:
            state = m_reverseVideo ? 1 : 2;
            break;
        case 6:
            state = m_originMode ? 1 : 2;
            break;
        case 7:
            state = m_autowrap ? 1 : 2;
            break;
        case 25:
            state = m_cursorVisible ? 1 : 2;
            break;
        case 69:
            state = m_marginMode ? 1 : 2;
            break;
        case 1049:
        case 1047:
        case 47:
            state = m_altScreen ? 1 : 2;
            break;
        case 2004:
            state = m_bracketedPaste ? 1 : 2;
            break;
        default:
            break;
        }
        reply("\x1b[?" + QByteArray::number(mode) + ';' + QByteArray::number(state) + "$y");
        return;
    }
    if (seq.prefix == '>' && seq.final == 'c' && intermediate == 0) {
        if (seq.param(0, 0) == 0) {
            reply(QByteArrayLiteral("\x1b[>0;100;0c"));
        }
        return;
    }
    if (seq.prefix != 0) {
        return;
    }
    if (intermediate == ' ') {
        if (seq.final == 'q') {
            const int style = seq.param(0, 1);
            m_cursorBlink = style == 0 || style % 2 == 1;
            m_cursorShape = style >= 5   ? CursorState::Shape::Bar
                            : style >= 3 ? CursorState::Shape::Underline
                                         : CursorState::Shape::Block;
            markDamage(m_row, m_row + 1);
            modesChanged();
        }
        return;
    }
    if (intermediate == '!') {
        if (seq.final == 'p') {
            softReset();
        }
        return;
    }
    if (intermediate != 0) {
        return;
    }

    const int n = seq.count1(0);
    const int originRow = m_originMode ? m_top : 0;
    const int originCol = m_originMode ? m_left : 0;
    switch (seq.final) {
    case '@':
        insertCells(n);
        break;
    case 'A':
        m_pendingWrap = false;
        m_row = std::max(m_row - n, m_row >= m_top ? m_top : 0);
        break;
    case 'B':
    case 'e':
        m_pendingWrap = false;
        m_row = std::min(m_row + n, m_row <= m_bottom ? m_bottom : m_rows - 1);
        break;
    case 'C':
    case 'a':
        m_pendingWrap = false;
        m_col = std::min(m_col + n, m_col <= m_right ? m_right : m_cols - 1);
        break;
    case 'D':
        m_pendingWrap = false;
        m_col = std::max(m_col - n, m_col >= m_left ? m_left : 0);
        break;
    case 'E':
        m_row = std::min(m_row + n, m_row <= m_bottom ? m_bottom : m_rows - 1);
        carriageReturn();
        break;
    case 'F':
        m_row = std::max(m_row - n, m_row >= m_top ? m_top : 0);
        carriageReturn();
        break;
    case 'G':
    case '`':
        moveTo(m_row - originRow, n - 1);
        break;
    case 'H':
    case 'f':
        moveTo(seq.count1(0) - 1, seq.count1(1) - 1);
        break;
    case 'I':
        tab(std::min(n, m_cols));
        break;
    case 'J':
        eraseInDisplay(seq.param(0, 0));
        break;
    case 'K':
        eraseInLine(seq.param(0, 0));
        break;
    case 'L':
        insertLines(n);
        break;
    case 'M':
        deleteLines(n);
        break;
    case 'P':
        deleteCells(n);
        break;
    case 'S':
        scrollUp(m_top, m_bottom, n, true);
        break;
    case 'T':
        if (seq.count <= 1) {
            scrollDown(m_top, m_bottom, n);
        }
        break;
    case 'X': {
        m_pendingWrap = false;
        clearCells(line(m_row), m_col, m_col + std::min(n, m_cols), blank());
        markDamage(m_row, m_row + 1);
        break;
    }
    case 'Z':
        tab(-std::min(n, m_cols));
        break;
    case 'b':
        // Repeat the last character; never more than a screenful.
        if (m_lastChar != 0) {
            const char32_t ch = m_lastChar;
            const int times = std::min(n, m_rows * m_cols);
            const uint8_t charset = m_charsets[size_t(m_shift)];
            m_charsets[size_t(m_shift)] = Ascii; // already translated
            for (int i = 0; i < times; ++i) {
                print(ch);
            }
            m_charsets[size_t(m_shift)] = charset;
        }
        break;
    case 'c':
        if (seq.param(0, 0) == 0) {
            reply(QByteArrayLiteral("\x1b[?1;2c"));
        }
        break;
    case 'd':
        moveTo(n - 1, m_col - originCol);
        break;
    case 'g':
        if (seq.param(0, 0) == 0) {
            m_tabStops[size_t(m_col)] = 0;
        } else if (seq.param(0, 0) == 3) {
            std::fill(m_tabStops.begin(), m_tabStops.end(), 0);
        }
        break;
    case 'h':
    case 'l':
        setMode(seq, seq.final == 'h');
        break;
    case 'm':
        selectGraphicRendition(seq);
        break;
    case 'n':
        if (seq.param(0, 0) == 5) {
            reply(QByteArrayLiteral("\x1b[0n"));
        } else if (seq.param(0, 0) == 6) {
            reply("\x1b[" + QByteArray::number(m_row - originRow + 1) + ';' +
                  QByteArray::number(m_col - originCol + 1) + 'R');
        }
        break;
    case 'r': {
        const int top = seq.param(0, 1) < 1 ? 1 : seq.param(0, 1);
        const int bottom = std::min(seq.param(1, m_rows) < 1 ? m_rows : seq.param(1, m_rows), m_rows);
        if (top < bottom) {
            m_top = top - 1;
            m_bottom = bottom - 1;
            moveTo(0, 0);
        }
        break;
    }
    case 's':
        if (m_marginMode) {
            const int left = seq.param(0, 1) < 1 ? 1 : seq.param(0, 1);
            const int right = std::min(seq.param(1, m_cols) < 1 ? m_cols : seq.param(1, m_cols), m_cols);
            if (left < right) {
                m_left = left - 1;
                m_right = right - 1;
                moveTo(0, 0);
            }
        } else {
            saveCursor();
        }
        break;
    case 'u':
        restoreCursor();
        break;
    default:
        break;
    }
}

void TerminalEngine::setMode(const TerminalParser::Sequence& seq, bool on) {
    for (int i = 0; i < seq.count; ++i) {
        const int mode = seq.params[i];
        if (seq.prefix == '?') {
            setPrivateMode(mode, on);
        } else if (mode == 4) {
            m_insertMode = on;
        } else if (mode == 20) {
            m_newlineMode = on;
        }
    }
}

void TerminalEngine::setPrivateMode(int mode, bool on) {
    switch (mode) {
    case 1:
        m_appCursor = on;
        break;
    case 5:
        if (m_reverseVideo != on) {
            m_reverseVideo = on;
            markDamage(0, m_rows);
        }
        break;
    case 6:
        m_originMode = on;
        moveTo(0, 0);
        break;
    case 7:
        m_autowrap = on;
        if (!on) {
            m_pendingWrap = false;
        }
        break;
    case 12:
        m_cursorBlink = on;
        modesChanged();
        break;
    case 25:
        if (m_cursorVisible != on) {
            m_cursorVisible = on;
            markDamage(m_row, m_row + 1);
            modesChanged();
        }
        break;
    case 47:
    case 1047:
        if (on) {
            switchScreen(true);
        } else {
            if (mode == 1047 && m_altScreen) {
                clearScreen(m_alternate);
            }
            switchScreen(false);
        }
        break;
    case 1048:
        if (on) {
            saveCursor();
        } else {
            restoreCursor();
        }
        break;
    case 1049:
        if (on) {
            if (!m_altScreen) {
                saveCursor();
                switchScreen(true);
                clearScreen(m_alternate);
                // The alternate screen's own saved cursor starts where the primary's is.
                m_saved[1] = m_saved[0];
            }
        } else if (m_altScreen) {
            switchScreen(false);
            restoreCursor();
        }
        break;
    case 69:
        m_marginMode = on;
        if (!on) {
            m_left = 0;
            m_right = m_cols - 1;
        }
        break;
    case 1000:
        setMouseMode(on ? MouseMode::Click : MouseMode::Off);
        break;
    case 1002:
        setMouseMode(on ? MouseMode::Drag : MouseMode::Off);
        break;
    case 1003:
        setMouseMode(on ? MouseMode::Move : MouseMode::Off);
        break;
    case 1004:
        m_focusReports = on;
        break;
    case 1005:
        m_mouseProtocol = on ? MouseProtocol::Utf8 : MouseProtocol::X10;
        break;
    case 1006:
        m_mouseProtocol = on ? MouseProtocol::Sgr : MouseProtocol::X10;
        break;
    case 1015:
        m_mouseProtocol = on ? MouseProtocol::Rxvt : MouseProtocol::X10;
        break;
    case 2004:
        m_bracketedPaste = on;
        break;
    default:
        break;
    }
}

void TerminalEngine::selectGraphicRendition(const TerminalParser::Sequence& seq) {
    if (seq.count == 0) {
        m_pen = Cell();
        return;
    }
    auto value = [&](int index) { return index < seq.count ? std::clamp(seq.params[index], 0, 255) : 0; };
    int i = 0;
    while (i < seq.count) {
        const int code = std::max(seq.params[i], 0);
        int subs = 0;
        while (i + 1 + subs < seq.count && seq.sub[i + 1 + subs]) {
            ++subs;
        }
        int used = 1 + subs;
        switch (code) {
        case 0:
            m_pen = Cell();
            break;
        case 1:
            m_pen.flags |= Bold;
            break;
        case 3:
            m_pen.flags |= Italic;
            break;
        case 4: {
            m_pen.flags &= uint16_t(~kUnderlines);
            const int style = subs > 0 ? seq.params[i + 1] : 1;
            if (style == 2) {
                m_pen.flags |= Underline | DoubleUnderline;
            } else if (style == 3) {
                m_pen.flags |= Underline | CurlyUnderline;
            } else if (style != 0) {
                m_pen.flags |= Underline;
            }
            break;
        }
        case 5:
        case 6:
            m_pen.flags |= Blink;
            break;
        case 7:
            m_pen.flags |= Inverse;
            break;
        case 9:
            m_pen.flags |= Strike;
            break;
        case 21:
            m_pen.flags = uint16_t((m_pen.flags & ~kUnderlines) | Underline | DoubleUnderline);
            break;
        case 22:
            m_pen.flags &= uint16_t(~Bold);
            break;
        case 23:
            m_pen.flags &= uint16_t(~Italic);
            break;
        case 24:
            m_pen.flags &= uint16_t(~kUnderlines);
            break;
        case 25:
            m_pen.flags &= uint16_t(~Blink);
            break;
        case 27:
            m_pen.flags &= uint16_t(~Inverse);
            break;
        case 29:
            m_pen.flags &= uint16_t(~Strike);
            break;
        case 38:
        case 48:
        case 58: {
            uint32_t color = packDefault();
            bool valid = false;
            if (subs > 0) {
                // 38:5:n, 38:2:r:g:b or 38:2:colourspace:r:g:b
                const int kind = seq.params[i + 1];
                if (kind == 5 && subs >= 2) {
                    color = packIndexed(uint8_t(value(i + 2)));
                    valid = true;
                } else if (kind == 2 && subs >= 4) {
                    const int first = subs >= 5 ? i + 3 : i + 2;
                    color =
                        packRgb(uint8_t(value(first)), uint8_t(value(first + 1)), uint8_t(value(first + 2)));
                    valid = true;
                }
            } else if (i + 1 < seq.count) {
                // 38;5;n or 38;2;r;g;b
                const int kind = seq.params[i + 1];
                if (kind == 5 && i + 2 < seq.count) {
                    color = packIndexed(uint8_t(value(i + 2)));
                    valid = true;
                    used = 3;
                } else if (kind == 2 && i + 4 < seq.count) {
                    color = packRgb(uint8_t(value(i + 2)), uint8_t(value(i + 3)), uint8_t(value(i + 4)));
                    valid = true;
                    used = 5;
                } else {
                    used = seq.count - i; // not understood: the rest cannot be read safely
                }
            }
            if (valid && code == 38) {
                m_pen.fg = color;
            } else if (valid && code == 48) {
                m_pen.bg = color;
            }
            break;
        }
        case 39:
            m_pen.fg = packDefault();
            break;
        case 49:
            m_pen.bg = packDefault();
            break;
        default:
            if (code >= 30 && code <= 37) {
                m_pen.fg = packIndexed(uint8_t(code - 30));
            } else if (code >= 40 && code <= 47) {
                m_pen.bg = packIndexed(uint8_t(code - 40));
            } else if (code >= 90 && code <= 97) {
                m_pen.fg = packIndexed(uint8_t(code - 90 + 8));
            } else if (code >= 100 && code <= 107) {
                m_pen.bg = packIndexed(uint8_t(code - 100 + 8));
            }
            break;
        }
        i += used;
    }
}

// ---- reading

const TerminalEngine::Line& TerminalEngine::storedLine(int row) const {
    const size_t index = m_ringCount + size_t(int64_t(row));
    return m_ring[(m_ringStart + index) % m_ring.size()];
}

void TerminalEngine::readRow(int row, std::vector<Cell>& out) const {
    if (row >= 0) {
        if (row >= m_rows) {
            out.assign(size_t(m_cols), Cell());
            return;
        }
        out = line(row).cells;
        return;
    }
    if (-row > int(m_ringCount)) {
        out.assign(size_t(m_cols), Cell());
        return;
    }
    out = storedLine(row).cells;
    if (out.size() < size_t(m_cols)) {
        out.resize(size_t(m_cols));
    }
}

QString TerminalEngine::cellText(int row, int col) const {
    if (col < 0 || row >= m_rows || -row > int(m_ringCount)) {
        return {};
    }
    const Line& source = row >= 0 ? line(row) : storedLine(row);
    if (size_t(col) >= source.cells.size()) {
        return {};
    }
    const Cell& cell = source.cells[size_t(col)];
    if (cell.ch == 0 || (cell.flags & WideTail)) {
        return {};
    }
    if (cell.flags & Combining) {
        for (const auto& [clusterCol, text] : source.clusters) {
            if (clusterCol == col) {
                return QString::fromUcs4(text.data(), qsizetype(text.size()));
            }
        }
    }
    return QString::fromUcs4(&cell.ch, 1);
}

TerminalEngine::CellInfo TerminalEngine::cell(int row, int col) const {
    std::vector<Cell> cells;
    readRow(row, cells);
    CellInfo info;
    if (col < 0 || size_t(col) >= cells.size()) {
        info.foreground = QColor(m_defaultFg);
        info.background = QColor(m_defaultBg);
        return info;
    }
    const Cell& c = cells[size_t(col)];
    info.text = cellText(row, col);
    info.width = (c.flags & WideTail) ? 0 : (c.flags & Wide) ? 2 : 1;
    info.foreground = QColor(foregroundOf(c));
    info.background = QColor(resolve(c.bg, false));
    info.bold = c.flags & Bold;
    info.italic = c.flags & Italic;
    info.underline = c.flags & Underline;
    info.inverse = c.flags & Inverse;
    info.strike = c.flags & Strike;
    return info;
}

QString TerminalEngine::rowText(int row, std::vector<int>* columns) const {
    std::vector<Cell> cells;
    readRow(row, cells);
    QString text;
    text.reserve(qsizetype(cells.size()));
    if (columns) {
        columns->clear();
    }
    for (size_t col = 0; col < cells.size(); ++col) {
        const Cell& c = cells[col];
        if (c.flags & WideTail) {
            continue;
        }
        QString piece;
        if (c.ch == 0) {
            piece = QStringLiteral(" ");
        } else if (c.flags & Combining) {
            piece = cellText(row, int(col));
        } else {
            piece = QString::fromUcs4(&c.ch, 1);
        }
        text.append(piece);
        if (columns) {
            columns->insert(columns->end(), size_t(piece.size()), int(col));
        }
    }
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' ')) {
        --end;
    }
    text.truncate(end);
    if (columns) {
        columns->resize(size_t(end));
    }
    return text;
}

TerminalEngine::CursorState TerminalEngine::cursor() const {
    CursorState state;
    state.row = m_row;
    state.col = m_col;
    state.visible = m_cursorVisible;
    state.blinking = m_cursorBlink;
    state.shape = m_cursorShape;
    return state;
}

bool TerminalEngine::bracketedPasteMode() const {
    return m_bracketedPaste;
}

// ---- colours

void TerminalEngine::setDefaultColors(const QColor& foreground, const QColor& background) {
    m_defaultFg = foreground.rgb();
    m_defaultBg = background.rgb();
    markDamage(0, m_rows);
}

void TerminalEngine::setPaletteColor(int index, const QColor& color) {
    if (index < 0 || index > 255) {
        return;
    }
    m_palette[size_t(index)] = color.rgb();
    markDamage(0, m_rows);
}

QRgb TerminalEngine::resolve(uint32_t packed, bool foreground) const {
    switch (colorKind(packed)) {
    case ColorKind::Indexed:
        return m_palette[packed & 0xff];
    case ColorKind::Rgb:
        return qRgb(int((packed >> 16) & 0xff), int((packed >> 8) & 0xff), int(packed & 0xff));
    case ColorKind::Default:
    default:
        return foreground ? m_defaultFg : m_defaultBg;
    }
}

QRgb TerminalEngine::foregroundOf(const Cell& cell) const {
    // Bold text in one of the eight basic colours shows in its bright form, as in xterm; decided
    // when drawn, so the colour follows the attribute both ways.
    if ((cell.flags & Bold) && colorKind(cell.fg) == ColorKind::Indexed && (cell.fg & 0xff) < 8) {
        return m_palette[(cell.fg & 0xff) + 8];
    }
    return resolve(cell.fg, true);
}

QRgb TerminalEngine::xtermColor(int index) {
    static constexpr QRgb ansi[16] = {
        0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
        0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff,
    };
    index &= 0xff;
    if (index < 16) {
        return 0xff000000u | ansi[index];
    }
    if (index < 232) {
        static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
        const int i = index - 16;
        return qRgb(levels[i / 36], levels[(i / 6) % 6], levels[i % 6]);
    }
    const int grey = 8 + 10 * (index - 232);
    return qRgb(grey, grey, grey);
}

} // namespace vl
