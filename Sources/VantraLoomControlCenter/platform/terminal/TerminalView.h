#pragma once

#include "platform/terminal/TerminalEngine.h"

#include <QElapsedTimer>
#include <QFont>
#include <QProcessEnvironment>
#include <QRawFont>
#include <QTimer>
#include <QWidget>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class QLineEdit;
class QScrollBar;

namespace vl {

class LocalProcess;

// The terminal widget: paints a TerminalEngine's cells, keeps the scroll-back reachable with the
// wheel and a scroll bar, selects and copies text, searches, turns keys, pastes and mouse events
// into bytes for the program, and can host a local process on a pseudo-terminal.
//
// Bytes for the program leave through send(). By default send() hands them to the delegate: the
// send handler when one is set (a remote session sets it to carry them to its Host), otherwise
// the view itself, whose sendToProcess() writes them to the hosted child. Subclasses may step in
// at send(), sendToProcess(), processOutput(), paste() and requestOpenLink().
//
// Inside the view plain Ctrl keys belong to the program; the view's own shortcuts use Ctrl+Shift
// (C copy, V paste, F find), and Shift+PageUp/PageDown scroll the scroll-back.
class TerminalView : public QWidget {
    Q_OBJECT

public:
    // A place in the text that stays with its content while output scrolls it: line numbers
    // are engine().linesPushed() plus the engine's row at the time.
    struct TextPosition {
        int64_t line = 0;
        int col = 0;
        auto operator<=>(const TextPosition&) const = default;
    };
    struct Match {
        int row = 0;    // engine row at the time of asking
        int col = 0;    // first column
        int endCol = 0; // one past the last column
    };

    explicit TerminalView(QWidget* parent = nullptr);
    ~TerminalView() override;

    TerminalEngine& engine() { return *m_engine; }
    const TerminalEngine& engine() const { return *m_engine; }

    // ---- the program's side
    // Output of the program (a remote session's PTY output, or the local child's).
    void feed(const QByteArray& bytes);
    // Back to the initial state: screen, modes, scroll-back, selection and search cleared.
    void reset();

    // Bytes the terminal produced for the program: keys, pastes, reports.
    virtual void send(const QByteArray& bytes);
    // The delegate's send operation: the send handler when set, else sendToProcess().
    void sendToDelegate(const QByteArray& bytes);
    void setSendHandler(std::function<void(const QByteArray&)> handler) {
        m_sendHandler = std::move(handler);
    }
    bool hasSendHandler() const { return bool(m_sendHandler); }
    // Writes to the hosted local process when it runs; otherwise the bytes are dropped.
    virtual void sendToProcess(const QByteArray& bytes);

    // ---- a local process on the view's pseudo-terminal
    // Starts the child with exactly the given environment and working folder, at the view's
    // size. False when it could not start (see processError()).
    bool startProcess(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment, const QString& workingDirectory);
    bool isProcessRunning() const;
    // Hangs the child up; processTerminated follows when it is gone.
    void terminateProcess();
    LocalProcess* process() const { return m_process; }
    QString processError() const { return m_processError; }

    // ---- size in cells
    // The grid follows the widget's size, also while the view is not shown yet.
    int columns() const {
        syncPendingSize();
        return m_engine->cols();
    }
    int rows() const {
        syncPendingSize();
        return m_engine->rows();
    }
    QSize cellSize() const { return {m_cellWidth, m_cellHeight}; }
    // The font's line height: ascent plus descent plus leading, at least 1.
    qreal fontLineHeight() const;

    // ---- modes the program sets
    TerminalEngine::MouseMode mouseMode() const { return m_engine->mouseMode(); }
    bool bracketedPasteMode() const { return m_engine->bracketedPasteMode(); }
    // Whether mouse events may go to a program that tracks the mouse (default true). Shift
    // always keeps them with the view, for selecting.
    bool allowMouseReporting() const { return m_allowMouseReporting; }
    void setAllowMouseReporting(bool allow) { m_allowMouseReporting = allow; }
    // An input method is composing text (shown at the caret, not yet sent).
    bool hasMarkedText() const { return !m_preedit.isEmpty(); }
    QString markedText() const { return m_preedit; }

    // ---- look
    // The cells take their size from the font's own family; Han characters are drawn from the
    // Simplified Chinese family ApplicationFont names in it.
    void setTerminalFont(const QFont& font);
    QFont terminalFont() const { return m_font; }
    void setForegroundColor(const QColor& color);
    void setBackgroundColor(const QColor& color);
    QColor foregroundColor() const { return m_engine->defaultForeground(); }
    QColor backgroundColor() const { return m_engine->defaultBackground(); }
    void setCursorColor(const QColor& color);
    QColor cursorColor() const { return m_cursorColor; }
    void setSelectionColor(const QColor& color);
    // One of the 256 palette entries; the view starts with the xterm palette.
    void setPaletteColor(int index, const QColor& color);
    void setPalette256(const std::array<QRgb, 256>& colors);

    // ---- scroll-back
    // How many lines above the live screen the view shows (0: the live screen).
    int scrollOffset() const;
    void setScrollOffset(int lines);
    // Positive: towards older lines.
    void scrollBy(int lines) { setScrollOffset(scrollOffset() + lines); }
    void scrollToBottom() { setScrollOffset(0); }

    // ---- selection (rows as the engine numbers them; the end column is exclusive)
    void setSelection(int startRow, int startCol, int endRow, int endCol);
    void selectWordAt(int row, int col);
    void selectLineAt(int row);
    void clearSelection();
    bool hasSelection() const;
    QString selectedText() const;
    void copy();
    // The paste command: the clipboard's text, as a paste.
    virtual void paste();
    void pasteText(const QString& text);

    // ---- search through the scroll-back and the screen, case-insensitive, wrapping around
    bool find(const QString& text, bool backward);
    void clearFind();
    std::optional<Match> currentMatch() const;
    void showFindBar();

    // ---- links: Ctrl+click asks to open the text under the pointer
    QString linkTextAt(int row, int col) const;
    // By default emits linkRequested.
    virtual void requestOpenLink(const QString& link);

    // The engine row and column under a point of the widget (the row may be in the scroll-back).
    QPoint cellAt(const QPointF& point) const; // x: column, y: row
    QRect cellRect(int row, int col) const;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    // Paint events handled so far; the repaint coalescing is measured with it.
    int paintCount() const { return m_paintCount; }
    // The font a cell's character is drawn in, in the cell's weight and slant; an invalid font for
    // an empty cell and for text Qt lays out itself (a character with combining marks).
    QRawFont cellFont(int row, int col);

signals:
    void sizeChanged(int columns, int rows);
    void processTerminated(std::optional<int> exitCode);
    void linkRequested(const QString& link);
    void titleChanged(const QString& title);
    void bell();

protected:
    // The local child's output; by default fed to the terminal.
    virtual void processOutput(const QByteArray& bytes);

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    void updateMetrics();
    void updateGridSize();
    // A hidden widget gets its resize event only when shown; the grid is brought in line sooner.
    void syncPendingSize() const;
    void scheduleRepaint();
    void flushRepaint();
    // Milliseconds between two frames of the display the view is on.
    int frameInterval() const;
    void syncScrollBar();
    void updateScrollBarColors();
    QRect contentRect() const;
    void paintRow(QPainter& painter, int visualRow, int row, int firstCol, int endCol);
    void paintCursor(QPainter& painter);
    // A glyph of the terminal font (font 0) or of a fallback font (1 and up); font -1: none. Its
    // advance, and where its ink starts and ends, from its origin.
    struct Glyph {
        int font = -1;
        quint32 index = 0;
        qreal advance = 0;
        qreal inkLeft = 0;
        qreal inkRight = 0;
    };
    Glyph glyphFor(char32_t ch, int style);
    // Draws a glyph wider than the `span` cells at `x` inside them.
    void paintGlyphInCells(QPainter& painter, const QRawFont& font, const Glyph& glyph, qreal x,
                           qreal baseline, int span);
    // The index of a cell's font in m_styleFonts: bold 1, italic 2.
    static int styleOf(const TerminalEngine::Cell& cell);
    bool reportsMouse(Qt::KeyboardModifiers modifiers) const;
    static int mouseButtonNumber(Qt::MouseButton button);
    TextPosition boundaryAt(const QPointF& point) const;
    int64_t lineOf(int row) const { return m_engine->linesPushed() + row; }
    std::pair<TextPosition, TextPosition> orderedSelection() const;
    void revealRow(int row);
    void hideFindBar();
    void updateMouseCursor();

    std::unique_ptr<TerminalEngine> m_engine;
    std::function<void(const QByteArray&)> m_sendHandler;
    LocalProcess* m_process = nullptr;
    QString m_processError;

    QFont m_font;
    std::array<QFont, 4> m_styleFonts;
    std::array<QRawFont, 4> m_rawFonts;
    // Each style's advance of a one-cell character, before it is rounded to whole pixels.
    std::array<qreal, 4> m_cellAdvances{};
    std::deque<QRawFont> m_fallbackFonts; // a deque: runs hold pointers while it grows
    std::array<std::unordered_map<char32_t, Glyph>, 4> m_glyphs;
    int m_cellWidth = 8;
    int m_cellHeight = 16;
    int m_ascent = 12;
    qreal m_underlineOffset = 2;
    qreal m_lineWidth = 1;

    QColor m_cursorColor;
    QColor m_selectionColor;
    QColor m_matchColor;

    QScrollBar* m_scrollBar = nullptr;
    bool m_syncingScrollBar = false;
    std::optional<int64_t> m_scrollAnchor; // first visible line while scrolled back
    int64_t m_paintedTopLine = -1;         // the line at the top when last painted
    qreal m_wheelRemainder = 0;

    QTimer m_repaintTimer;
    QElapsedTimer m_sinceLastFlush;
    int m_paintCount = 0;
    std::vector<TerminalEngine::Cell> m_rowCells;

    bool m_hasSelection = false;
    bool m_selecting = false;
    TextPosition m_selectionAnchor;
    TextPosition m_selectionCursor;
    QElapsedTimer m_sinceDoubleClick;
    QPointF m_doubleClickPoint;

    std::optional<TextPosition> m_matchStart;
    int m_matchEndCol = 0;
    QString m_matchText;
    QLineEdit* m_findField = nullptr;

    bool m_allowMouseReporting = true;
    bool m_reportingPress = false;
    QString m_preedit;
};

} // namespace vl
