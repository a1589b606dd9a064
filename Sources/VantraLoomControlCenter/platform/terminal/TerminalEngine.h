#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace vl {

// The terminal's screen state on libvterm: bytes from the program go in through feed(), the
// screen cells and a bounded scroll-back come out, and keys, pastes and mouse events become the
// bytes the program expects (delivered through onOutput). Everything runs on one thread.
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
    // A paste: line breaks become carriage returns; between the bracketed-paste markers when the
    // program asked for them.
    void paste(const QString& text);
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

private:
    struct StoredLine {
        std::vector<Cell> cells;
        std::vector<std::pair<int, std::u32string>> clusters; // columns with combining marks
    };
    class OutputBatch;

    // libvterm's callbacks, defined next to the code that installs them.
    struct Callbacks;
    friend struct Callbacks;

    void markDamage(int top, int bottom);
    size_t scanForReset(const char* bytes, size_t length);
    void flushOutput();
    const StoredLine& storedLine(int row) const; // row < 0
    Cell cellFromVTerm(const void* vtermCell, std::u32string* cluster) const;
    void clearScrollback();

    VTerm* m_vt = nullptr;
    VTermScreen* m_screen = nullptr;
    VTermState* m_state = nullptr;
    int m_rows;
    int m_cols;
    int m_scrollbackLimit;

    std::vector<StoredLine> m_ring;
    size_t m_ringStart = 0;
    size_t m_ringCount = 0;
    int64_t m_linesPushed = 0;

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

    int m_resetScan = 0;
    bool m_resetSeen = false;
    int m_batchDepth = 0;
    QByteArray m_pendingOutput;
    bool m_probing = false;
    QByteArray m_probeOutput;

    QRgb m_defaultFg;
    QRgb m_defaultBg;
    std::array<QRgb, 256> m_palette{};
};

} // namespace vl
