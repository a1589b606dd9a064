#pragma once

#include "platform/terminal/TerminalParser.h"

#include <QByteArray>
#include <QColor>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vl {

// The terminal's screen state: bytes from the program go in through feed(), the screen cells and
// a bounded scroll-back come out, and keys, pastes and mouse events become the bytes the program
// expects (delivered through onOutput). Everything runs on one thread.
//
// Whatever a program prints, the engine neither crashes nor grows without bound: the parser keeps
// a bounded amount of any sequence, every count and position is clamped to the screen, and sizes
// are clamped to kMaxRows x kMaxCols. The screen's rows sit in a ring, so scrolling the whole
// screen moves an index, and a row that leaves the screen is handed to the scroll-back whole.
//
// Rows are numbered from -scrollbackCount() to rows() - 1: row 0 is the top of the screen and
// negative rows are scroll-back, -1 being the newest line that left the screen.
class TerminalEngine {
public:
    // A colour as a cell stores it, so a later change of the palette or of the default colours
    // also changes what is already on the screen and in the scroll-back.
    enum class ColorKind : uint8_t { Default = 0, Indexed = 1, Rgb = 2 };
    static constexpr uint32_t packDefault() { return 0; }
    static constexpr uint32_t packIndexed(uint8_t index) { return (1u << 24) | index; }
    static constexpr uint32_t packRgb(uint8_t r, uint8_t g, uint8_t b) {
        return (2u << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
    }
    static constexpr ColorKind colorKind(uint32_t packed) { return ColorKind(packed >> 24); }

    enum CellFlag : uint16_t {
        Bold = 1 << 0,
        Italic = 1 << 1,
        Underline = 1 << 2,
        DoubleUnderline = 1 << 3,
        CurlyUnderline = 1 << 4,
        Inverse = 1 << 5,
        Strike = 1 << 6,
        Blink = 1 << 7,
        Wide = 1 << 8,      // the first of the two columns of a wide character
        WideTail = 1 << 9,  // the second column of a wide character: nothing of its own
        Combining = 1 << 10 // more code points than the base character: read cellText()
    };

    struct Cell {
        char32_t ch = 0; // 0: empty (drawn as a space)
        uint32_t fg = 0; // packed colour
        uint32_t bg = 0;
        uint16_t flags = 0;
        bool operator==(const Cell&) const = default;
    };

    // A cell as the user sees it, colours resolved against the current palette; for tests and
    // for readers that want one cell at a time.
    struct CellInfo {
        QString text;
        int width = 1;
        QColor foreground;
        QColor background;
        bool bold = false;
        bool italic = false;
        bool underline = false;
        bool inverse = false;
        bool strike = false;
    };

    struct CursorState {
        int row = 0;
        int col = 0;
        bool visible = true;
        bool blinking = true;
        enum class Shape { Block, Underline, Bar } shape = Shape::Block;
    };

    enum class MouseMode { Off, Click, Drag, Move };

    TerminalEngine(int rows, int cols, int scrollbackLimit = 10000);
    ~TerminalEngine();
    TerminalEngine(const TerminalEngine&) = delete;
    TerminalEngine& operator=(const TerminalEngine&) = delete;

    // Bytes from the program. Damage is collected and reported once per call.
    void feed(const char* bytes, size_t length);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), size_t(bytes.size())); }

    void resize(int rows, int cols);
    int rows() const { return m_rows; }
    int cols() const { return m_cols; }

    // Back to the initial state: screen, modes and scroll-back cleared.
    void reset();

    // ---- reading the screen and the scroll-back
    int scrollbackCount() const { return int(m_ringCount); }
    int scrollbackLimit() const { return m_scrollbackLimit; }
    // Lines that ever left the screen (minus those that came back on a resize): with a row it
    // gives a line number that stays with its content while output scrolls it away.
    int64_t linesPushed() const { return m_linesPushed; }
    // The cells of a row, at least cols() of them (a scroll-back line written when the terminal
    // was wider keeps its extra cells).
    void readRow(int row, std::vector<Cell>& out) const;
    // The full text of one cell: base character and combining marks; empty for an empty cell
    // and for the second column of a wide character.
    QString cellText(int row, int col) const;
    CellInfo cell(int row, int col) const;
    // The row's text with trailing blanks removed; wide characters appear once. When columns is
    // given it receives, for each UTF-16 unit of the text, the column it came from.
    QString rowText(int row, std::vector<int>* columns = nullptr) const;

    CursorState cursor() const;
    bool altScreen() const { return m_altScreen; }
    bool reverseVideo() const { return m_reverseVideo; }
    QString title() const { return m_title; }
    MouseMode mouseMode() const { return m_mouseMode; }
    // Whether the program has turned bracketed paste on.
    bool bracketedPasteMode() const;

    // ---- input: each call hands its bytes to onOutput in one piece
    // A key as Qt reports it. Returns false when the key produces nothing for the program.
    bool keyPress(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text);
    // Text committed by an input method or typed without a key event.
    void sendText(const QString& text);
    // A paste: the bytes of pasteBytes, in one piece.
    void paste(const QString& text);
    // The bytes that send text as a paste. Every path that pastes text uses this. Line breaks
    // become carriage returns; ESC and the 8-bit CSI are dropped, as Linux terminals drop them
    // from pastes, so nothing in the text can end a bracketed paste early and have the rest read
    // as typed keys. Between the bracketed-paste markers when bracketed is true.
    static QByteArray pasteBytes(const QString& text, bool bracketed);
    // Mouse reports, only sent while the program tracks the mouse. Buttons: 1 left, 2 middle,
    // 3 right, 4 and 5 the wheel up and down.
    void mouseMove(int row, int col, Qt::KeyboardModifiers modifiers);
    void mouseButton(int button, bool pressed, Qt::KeyboardModifiers modifiers);
    void focusChanged(bool focused);

    // ---- colours
    void setDefaultColors(const QColor& foreground, const QColor& background);
    QColor defaultForeground() const { return QColor(m_defaultFg); }
    QColor defaultBackground() const { return QColor(m_defaultBg); }
    void setPaletteColor(int index, const QColor& color);
    QRgb paletteColor(int index) const { return m_palette[size_t(index & 0xff)]; }
    // The packed colour as RGB; a default colour gives the default of its role.
    QRgb resolve(uint32_t packed, bool foreground) const;
    // The colour a cell's text is drawn in (before inverse): bold basic colours are the bright ones.
    QRgb foregroundOf(const Cell& cell) const;
    // The standard xterm colour of a palette index.
    static QRgb xtermColor(int index);

    // ---- damage: rows of the screen changed since the last takeDamage()
    bool hasDamage() const { return m_damageTop < m_damageBottom; }
    // First and one-past-last damaged screen row; clears the damage.
    std::pair<int, int> takeDamage();

    // ---- callbacks (all optional)
    std::function<void(const QByteArray&)> onOutput; // bytes for the program
    std::function<void()> onDamage;                  // once per feed or resize that changed cells
    std::function<void()> onBell;
    std::function<void(const QString&)> onTitle;
    std::function<void()> onModesChanged; // mouse mode, alternate screen, cursor look

    static constexpr int kMaxRows = 1000;
    static constexpr int kMaxCols = 1000;
    static constexpr int kMaxScrollback = 1000000;

private:
    struct Line {
        std::vector<Cell> cells;
        std::vector<std::pair<int, std::u32string>> clusters; // columns with combining marks
    };
    struct Screen {
        std::vector<Line> lines; // a ring: row r is lines[(top + r) % rows]
        int top = 0;
    };
    struct SavedCursor {
        int row = 0;
        int col = 0;
        bool pendingWrap = false;
        Cell pen;
        bool originMode = false;
        std::array<uint8_t, 4> charsets{};
        int shift = 0;
    };
    enum class MouseProtocol : uint8_t { X10, Utf8, Sgr, Rxvt };
    // Gathers the bytes produced during one public call and hands them on in one piece after the
    // call is done, so a receiver may call back into the engine safely.
    class OutputBatch {
    public:
        explicit OutputBatch(TerminalEngine& engine) : m_engine(engine) { ++m_engine.m_batchDepth; }
        ~OutputBatch() {
            if (--m_engine.m_batchDepth == 0) {
                m_engine.flushOutput();
            }
        }

    private:
        TerminalEngine& m_engine;
    };
    class Dispatch;
    friend class Dispatch;

    // ---- the screen
    Line& line(int row) {
        int index = m_screen->top + row;
        if (index >= m_rows) {
            index -= m_rows;
        }
        return m_screen->lines[size_t(index)];
    }
    const Line& line(int row) const { return const_cast<TerminalEngine*>(this)->line(row); }
    Cell blank() const;
    void resetLine(Line& line, const Cell& blank) const;
    void clearCells(Line& line, int from, int to, const Cell& blank);
    void moveCells(Line& line, int from, int to, int count);
    void copyCells(Line& to, const Line& from, int first, int end);
    static void removeClusters(Line& line, int from, int to);
    static void fixWideBoundary(Line& line, int col);
    void scrollUp(int top, int bottom, int count, bool keep);
    void scrollDown(int top, int bottom, int count);
    void rotateRows(int top, int bottom, int count);
    void pushLine(Line& line);
    void resizeScreen(Screen& screen, bool primary, int rows, int cols, int& cursorRow);
    void clearScreen(Screen& screen);
    const Line& storedLine(int row) const; // row < 0

    // ---- what the program's output does
    void printAscii(const char* text, size_t length);
    void print(char32_t ch);
    void combine(char32_t ch);
    void control(char32_t code);
    void escape(const TerminalParser::Sequence& sequence);
    void csi(const TerminalParser::Sequence& sequence);
    void osc(const char* text, size_t length);
    void setMode(const TerminalParser::Sequence& sequence, bool on);
    void setPrivateMode(int mode, bool on);
    void selectGraphicRendition(const TerminalParser::Sequence& sequence);
    void lineFeed();
    void reverseIndex();
    void wrapLine();
    void carriageReturn();
    void tab(int count);
    void moveTo(int row, int col);
    void eraseInLine(int mode);
    void eraseInDisplay(int mode);
    void insertCells(int count);
    void deleteCells(int count);
    void insertLines(int count);
    void deleteLines(int count);
    void saveCursor();
    void restoreCursor();
    void switchScreen(bool alternate);
    void softReset();
    void hardReset();
    void resetTabs();
    int leftEdge() const { return m_col >= m_left ? m_left : 0; }
    int rightEdge() const { return m_col <= m_right ? m_right : m_cols - 1; }
    bool insideMargins() const {
        return m_row >= m_top && m_row <= m_bottom && m_col >= m_left && m_col <= m_right;
    }
    void setMouseMode(MouseMode mode);
    void modesChanged() { m_modesChanged = true; }
    void reply(const QByteArray& bytes);

    // ---- input
    void sendKey(int form, char literal, int number, int modifiers);
    void sendMouse(int code, bool pressed, int modifiers, int row, int col);

    void markDamage(int top, int bottom);
    void flushOutput();
    void deliverEvents();
    void clearScrollback();

    std::unique_ptr<Dispatch> m_dispatch;
    int m_rows;
    int m_cols;
    int m_scrollbackLimit;

    Screen m_primary;
    Screen m_alternate;
    Screen* m_screen = &m_primary;
    std::vector<Line> m_scratch;

    std::vector<Line> m_ring;
    size_t m_ringStart = 0;
    size_t m_ringCount = 0;
    int64_t m_linesPushed = 0;

    // Cursor, pen and margins.
    int m_row = 0;
    int m_col = 0;
    bool m_pendingWrap = false; // a character went into the last column: the next one wraps
    Cell m_pen;
    int m_top = 0;
    int m_bottom = 0;
    int m_left = 0;
    int m_right = 0;
    std::array<uint8_t, 4> m_charsets{};
    int m_shift = 0;
    std::array<SavedCursor, 2> m_saved; // per screen
    std::vector<uint8_t> m_tabStops;
    char32_t m_lastChar = 0;

    // Modes.
    bool m_autowrap = true;
    bool m_originMode = false;
    bool m_insertMode = false;
    bool m_newlineMode = false;
    bool m_appCursor = false;
    bool m_appKeypad = false;
    bool m_marginMode = false; // left and right margins may be set
    bool m_bracketedPaste = false;
    bool m_focusReports = false;
    MouseProtocol m_mouseProtocol = MouseProtocol::X10;
    int m_mouseRow = 0;
    int m_mouseCol = 0;
    int m_mouseButtons = 0;

    int m_damageTop = 0;
    int m_damageBottom = 0;
    bool m_damageReported = false;

    bool m_cursorVisible = true;
    bool m_cursorBlink = true;
    CursorState::Shape m_cursorShape = CursorState::Shape::Block;
    bool m_altScreen = false;
    bool m_reverseVideo = false;
    MouseMode m_mouseMode = MouseMode::Off;
    QString m_title;

    bool m_modesChanged = false;
    bool m_titleChanged = false;
    bool m_bellRung = false;
    int m_batchDepth = 0;
    QByteArray m_pendingOutput;

    QRgb m_defaultFg;
    QRgb m_defaultBg;
    std::array<QRgb, 256> m_palette{};
};

} // namespace vl
