#include "platform/terminal/TerminalEngine.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>

namespace vl {

namespace {

constexpr uint32_t kWideTailMarker = uint32_t(-1);

uint32_t packColor(const VTermColor& color) {
    if (color.type & VTERM_COLOR_DEFAULT_MASK) {
        return TerminalEngine::packDefault();
    }
    if (VTERM_COLOR_IS_INDEXED(&color)) {
        return TerminalEngine::packIndexed(color.indexed.idx);
    }
    return TerminalEngine::packRgb(color.rgb.red, color.rgb.green, color.rgb.blue);
}

VTermModifier toVTermModifier(Qt::KeyboardModifiers modifiers) {
    int result = VTERM_MOD_NONE;
    if (modifiers & Qt::ShiftModifier) {
        result |= VTERM_MOD_SHIFT;
    }
    if (modifiers & Qt::AltModifier) {
        result |= VTERM_MOD_ALT;
    }
    if (modifiers & Qt::ControlModifier) {
        result |= VTERM_MOD_CTRL;
    }
    return VTermModifier(result);
}

// The control character a Ctrl combination stands for, as xterm sends it; -1 when the key has
// none. libvterm would send several of these (Ctrl+I, Ctrl+M, Ctrl+[) in the CSI u form, which
// most programs do not read.
int controlCharacter(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        return key - Qt::Key_A + 1;
    }
    switch (key) {
    case Qt::Key_At:
    case Qt::Key_Space:
    case Qt::Key_2:
        return 0;
    case Qt::Key_BracketLeft:
    case Qt::Key_3:
        return 0x1b;
    case Qt::Key_Backslash:
    case Qt::Key_4:
        return 0x1c;
    case Qt::Key_BracketRight:
    case Qt::Key_5:
        return 0x1d;
    case Qt::Key_AsciiCircum:
    case Qt::Key_6:
        return 0x1e;
    case Qt::Key_Underscore:
    case Qt::Key_7:
    case Qt::Key_Slash:
    case Qt::Key_Minus:
        return 0x1f;
    case Qt::Key_8:
    case Qt::Key_Question:
        return 0x7f;
    default:
        return -1;
    }
}

// keypadText: a key of the number block that produced text (Num Lock on).
VTermKey specialKey(int key, bool keypad, bool keypadText) {
    switch (key) {
    case Qt::Key_Return:
        return VTERM_KEY_ENTER;
    case Qt::Key_Enter:
        return keypad ? VTERM_KEY_KP_ENTER : VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
        return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
        return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
        return VTERM_KEY_UP;
    case Qt::Key_Down:
        return VTERM_KEY_DOWN;
    case Qt::Key_Left:
        return VTERM_KEY_LEFT;
    case Qt::Key_Right:
        return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
        return VTERM_KEY_INS;
    case Qt::Key_Delete:
        return VTERM_KEY_DEL;
    case Qt::Key_Home:
        return VTERM_KEY_HOME;
    case Qt::Key_End:
        return VTERM_KEY_END;
    case Qt::Key_PageUp:
        return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
        return VTERM_KEY_PAGEDOWN;
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return VTermKey(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
    }
    if (!keypadText) {
        return VTERM_KEY_NONE;
    }
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        return VTermKey(VTERM_KEY_KP_0 + (key - Qt::Key_0));
    }
    switch (key) {
    case Qt::Key_Asterisk:
        return VTERM_KEY_KP_MULT;
    case Qt::Key_Plus:
        return VTERM_KEY_KP_PLUS;
    case Qt::Key_Comma:
        return VTERM_KEY_KP_COMMA;
    case Qt::Key_Minus:
        return VTERM_KEY_KP_MINUS;
    case Qt::Key_Period:
        return VTERM_KEY_KP_PERIOD;
    case Qt::Key_Slash:
        return VTERM_KEY_KP_DIVIDE;
    case Qt::Key_Equal:
        return VTERM_KEY_KP_EQUAL;
    default:
        return VTERM_KEY_NONE;
    }
}

} // namespace

// Gathers the bytes libvterm emits during one public call and hands them on in one piece after
// libvterm has returned, so a receiver may call back into the engine safely.
class TerminalEngine::OutputBatch {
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

struct TerminalEngine::Callbacks {
    static int damage(VTermRect rect, void* user) {
        static_cast<TerminalEngine*>(user)->markDamage(rect.start_row, rect.end_row);
        return 1;
    }

    static int moveCursor(VTermPos pos, VTermPos oldpos, int, void* user) {
        auto* engine = static_cast<TerminalEngine*>(user);
        engine->markDamage(oldpos.row, oldpos.row + 1);
        engine->markDamage(pos.row, pos.row + 1);
        return 1;
    }

    static int setTermProp(VTermProp prop, VTermValue* value, void* user) {
        auto* engine = static_cast<TerminalEngine*>(user);
        bool modes = false;
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE:
            engine->m_cursorVisible = value->boolean;
            modes = true;
            break;
        case VTERM_PROP_CURSORBLINK:
            engine->m_cursorBlink = value->boolean;
            modes = true;
            break;
        case VTERM_PROP_CURSORSHAPE:
            engine->m_cursorShape =
                value->number == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? CursorState::Shape::Underline
                : value->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? CursorState::Shape::Bar
                                                                   : CursorState::Shape::Block;
            modes = true;
            break;
        case VTERM_PROP_ALTSCREEN:
            engine->m_altScreen = value->boolean;
            modes = true;
            break;
        case VTERM_PROP_REVERSE:
            engine->m_reverseVideo = value->boolean;
            engine->markDamage(0, engine->m_rows);
            break;
        case VTERM_PROP_MOUSE:
            engine->m_mouseMode = value->number == VTERM_PROP_MOUSE_CLICK  ? MouseMode::Click
                                  : value->number == VTERM_PROP_MOUSE_DRAG ? MouseMode::Drag
                                  : value->number == VTERM_PROP_MOUSE_MOVE ? MouseMode::Move
                                                                           : MouseMode::Off;
            modes = true;
            break;
        case VTERM_PROP_TITLE:
            engine->m_title = value->string ? QString::fromUtf8(value->string) : QString();
            if (engine->onTitle) {
                engine->onTitle(engine->m_title);
            }
            break;
        default:
            break;
        }
        if (modes && engine->onModesChanged) {
            engine->onModesChanged();
        }
        return 1;
    }

    static int bell(void* user) {
        auto* engine = static_cast<TerminalEngine*>(user);
        if (engine->onBell) {
            engine->onBell();
        }
        return 1;
    }

    static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
        auto* engine = static_cast<TerminalEngine*>(user);
        ++engine->m_linesPushed;
        const size_t limit = size_t(engine->m_scrollbackLimit);
        if (limit == 0) {
            return 1;
        }
        StoredLine* line;
        if (engine->m_ringCount < engine->m_ring.size()) {
            line = &engine->m_ring[(engine->m_ringStart + engine->m_ringCount) % engine->m_ring.size()];
            ++engine->m_ringCount;
        } else if (engine->m_ring.size() < limit) {
            // Still growing: the ring is contiguous from 0 while it grows.
            engine->m_ring.emplace_back();
            line = &engine->m_ring.back();
            ++engine->m_ringCount;
        } else {
            // Full: the oldest line makes room.
            line = &engine->m_ring[engine->m_ringStart];
            engine->m_ringStart = (engine->m_ringStart + 1) % engine->m_ring.size();
        }
        // Blank cells at the end of a line are not worth keeping.
        int used = cols;
        while (used > 0) {
            const VTermScreenCell& c = cells[used - 1];
            const bool blank = (c.chars[0] == 0 || c.chars[0] == ' ') &&
                               (c.bg.type & VTERM_COLOR_DEFAULT_MASK) && !c.attrs.reverse &&
                               !c.attrs.underline && !c.attrs.strike;
            if (!blank) {
                break;
            }
            --used;
        }
        line->cells.resize(size_t(used));
        line->clusters.clear();
        std::u32string cluster;
        for (int col = 0; col < used; ++col) {
            cluster.clear();
            line->cells[size_t(col)] = engine->cellFromVTerm(&cells[col], &cluster);
            if (!cluster.empty()) {
                line->clusters.emplace_back(col, cluster);
            }
        }
        return 1;
    }

    static int popLine(int cols, VTermScreenCell* cells, void* user) {
        auto* engine = static_cast<TerminalEngine*>(user);
        if (engine->m_ringCount == 0) {
            return 0;
        }
        const StoredLine& line =
            engine->m_ring[(engine->m_ringStart + engine->m_ringCount - 1) % engine->m_ring.size()];
        VTermColor defaultFg;
        VTermColor defaultBg;
        vterm_state_get_default_colors(engine->m_state, &defaultFg, &defaultBg);
        auto toVTerm = [](uint32_t packed, const VTermColor& fallback) {
            VTermColor color = fallback;
            switch (colorKind(packed)) {
            case ColorKind::Indexed:
                vterm_color_indexed(&color, uint8_t(packed & 0xff));
                break;
            case ColorKind::Rgb:
                vterm_color_rgb(&color, uint8_t(packed >> 16), uint8_t(packed >> 8), uint8_t(packed));
                break;
            case ColorKind::Default:
                break;
            }
            return color;
        };
        for (int col = 0; col < cols; ++col) {
            VTermScreenCell& out = cells[col];
            out = VTermScreenCell{};
            out.width = 1;
            out.fg = defaultFg;
            out.bg = defaultBg;
            if (size_t(col) >= line.cells.size()) {
                continue;
            }
            const Cell& in = line.cells[size_t(col)];
            out.fg = toVTerm(in.fg, defaultFg);
            out.bg = toVTerm(in.bg, defaultBg);
            out.attrs.bold = (in.flags & Bold) != 0;
            out.attrs.italic = (in.flags & Italic) != 0;
            out.attrs.underline = (in.flags & CurlyUnderline)    ? VTERM_UNDERLINE_CURLY
                                  : (in.flags & DoubleUnderline) ? VTERM_UNDERLINE_DOUBLE
                                  : (in.flags & Underline)       ? VTERM_UNDERLINE_SINGLE
                                                                 : VTERM_UNDERLINE_OFF;
            out.attrs.reverse = (in.flags & Inverse) != 0;
            out.attrs.strike = (in.flags & Strike) != 0;
            out.attrs.blink = (in.flags & Blink) != 0;
            if (in.flags & WideTail) {
                out.chars[0] = kWideTailMarker;
                continue;
            }
            if ((in.flags & Wide) && col + 1 < cols) {
                out.width = 2;
            }
            out.chars[0] = in.ch;
            if (in.flags & Combining) {
                for (const auto& [clusterCol, text] : line.clusters) {
                    if (clusterCol == col) {
                        for (size_t i = 0; i < text.size() && i < VTERM_MAX_CHARS_PER_CELL; ++i) {
                            out.chars[i] = text[i];
                        }
                        break;
                    }
                }
            }
        }
        --engine->m_ringCount;
        --engine->m_linesPushed;
        return 1;
    }

    static const VTermScreenCallbacks& table() {
        static const VTermScreenCallbacks callbacks = {
            &damage,
            nullptr, // moverect: a moved area is reported as damage
            &moveCursor, &setTermProp, &bell,
            nullptr, // resize: only we resize
            &pushLine,   &popLine,
        };
        return callbacks;
    }

    static void output(const char* bytes, size_t length, void* user) {
        auto* engine = static_cast<TerminalEngine*>(user);
        if (engine->m_probing) {
            engine->m_probeOutput.append(bytes, qsizetype(length));
            return;
        }
        engine->m_pendingOutput.append(bytes, qsizetype(length));
        if (engine->m_batchDepth == 0) {
            engine->flushOutput();
        }
    }
};

TerminalEngine::TerminalEngine(int rows, int cols, int scrollbackLimit)
    : m_rows(std::max(1, rows)), m_cols(std::max(1, cols)), m_scrollbackLimit(std::max(0, scrollbackLimit)),
      m_defaultFg(qRgb(0xe0, 0xe0, 0xe0)), m_defaultBg(qRgb(0x11, 0x11, 0x11)) {
    for (int i = 0; i < 256; ++i) {
        m_palette[size_t(i)] = xtermColor(i);
    }
    m_vt = vterm_new(m_rows, m_cols);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &Callbacks::output, this);
    m_state = vterm_obtain_state(m_vt);
    m_screen = vterm_obtain_screen(m_vt);
    vterm_screen_set_callbacks(m_screen, &Callbacks::table(), this);
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_SCREEN);
    vterm_screen_enable_altscreen(m_screen, 1);
    vterm_screen_reset(m_screen, 1);
    m_damageTop = m_damageBottom = 0;
}

TerminalEngine::~TerminalEngine() {
    vterm_free(m_vt);
}

void TerminalEngine::feed(const char* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    OutputBatch batch(*this);
    m_damageReported = false;
    // A full or soft reset turns mouse tracking off without libvterm saying so: the input is
    // handed over in pieces that end at such a reset, and the mode is cleared after each.
    size_t done = 0;
    while (done < length) {
        const size_t end = scanForReset(bytes + done, length - done);
        vterm_input_write(m_vt, bytes + done, end);
        done += end;
        if (m_resetSeen) {
            m_resetSeen = false;
            if (m_mouseMode != MouseMode::Off) {
                m_mouseMode = MouseMode::Off;
                if (onModesChanged) {
                    onModesChanged();
                }
            }
        }
    }
    vterm_screen_flush_damage(m_screen);
    if (m_damageReported && onDamage) {
        onDamage();
    }
}

size_t TerminalEngine::scanForReset(const char* bytes, size_t length) {
    // States: 0 text, 1 after ESC, 2 after ESC [, 3 after ESC [ !. ESC c is a full reset,
    // ESC [ ! p a soft one; the state carries across calls.
    size_t i = 0;
    while (i < length) {
        if (m_resetScan == 0) {
            const void* escape = std::memchr(bytes + i, 0x1b, length - i);
            if (!escape) {
                return length;
            }
            i = size_t(static_cast<const char*>(escape) - bytes) + 1;
            m_resetScan = 1;
            continue;
        }
        const char c = bytes[i++];
        const int next = c == '\x1b' ? 1 : 0;
        bool reset = false;
        switch (m_resetScan) {
        case 1:
            reset = c == 'c';
            m_resetScan = c == '[' ? 2 : next;
            break;
        case 2:
            m_resetScan = c == '!' ? 3 : next;
            break;
        default:
            reset = c == 'p';
            m_resetScan = next;
            break;
        }
        if (reset) {
            m_resetSeen = true;
            return i;
        }
    }
    return length;
}

void TerminalEngine::resize(int rows, int cols) {
    rows = std::max(1, rows);
    cols = std::max(1, cols);
    if (rows == m_rows && cols == m_cols) {
        return;
    }
    OutputBatch batch(*this);
    m_rows = rows;
    m_cols = cols;
    vterm_set_size(m_vt, rows, cols);
    vterm_screen_flush_damage(m_screen);
    markDamage(0, rows);
    if (onDamage) {
        onDamage();
    }
}

void TerminalEngine::reset() {
    OutputBatch batch(*this);
    m_mouseMode = MouseMode::Off;
    m_altScreen = false;
    m_reverseVideo = false;
    m_cursorVisible = true;
    m_title.clear();
    vterm_screen_reset(m_screen, 1);
    clearScrollback();
    markDamage(0, m_rows);
    if (onDamage) {
        onDamage();
    }
    if (onModesChanged) {
        onModesChanged();
    }
}

void TerminalEngine::clearScrollback() {
    m_ring.clear();
    m_ringStart = 0;
    m_ringCount = 0;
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

void TerminalEngine::flushOutput() {
    if (m_pendingOutput.isEmpty()) {
        return;
    }
    const QByteArray bytes = std::exchange(m_pendingOutput, QByteArray());
    if (onOutput) {
        onOutput(bytes);
    }
}

// ---- reading

TerminalEngine::Cell TerminalEngine::cellFromVTerm(const void* raw, std::u32string* cluster) const {
    const auto& in = *static_cast<const VTermScreenCell*>(raw);
    Cell cell;
    cell.fg = packColor(in.fg);
    cell.bg = packColor(in.bg);
    uint16_t flags = 0;
    if (in.attrs.bold) {
        flags |= Bold;
    }
    if (in.attrs.italic) {
        flags |= Italic;
    }
    switch (in.attrs.underline) {
    case VTERM_UNDERLINE_SINGLE:
        flags |= Underline;
        break;
    case VTERM_UNDERLINE_DOUBLE:
        flags |= Underline | DoubleUnderline;
        break;
    case VTERM_UNDERLINE_CURLY:
        flags |= Underline | CurlyUnderline;
        break;
    default:
        break;
    }
    if (in.attrs.reverse) {
        flags |= Inverse;
    }
    if (in.attrs.strike) {
        flags |= Strike;
    }
    if (in.attrs.blink) {
        flags |= Blink;
    }
    if (in.chars[0] == kWideTailMarker) {
        flags |= WideTail;
    } else {
        cell.ch = in.chars[0];
        if (in.width == 2) {
            flags |= Wide;
        }
        if (cell.ch != 0 && in.chars[1] != 0) {
            flags |= Combining;
            if (cluster) {
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && in.chars[i] != 0; ++i) {
                    cluster->push_back(in.chars[i]);
                }
            }
        }
    }
    cell.flags = flags;
    return cell;
}

const TerminalEngine::StoredLine& TerminalEngine::storedLine(int row) const {
    const size_t index = m_ringCount + size_t(int64_t(row));
    return m_ring[(m_ringStart + index) % m_ring.size()];
}

void TerminalEngine::readRow(int row, std::vector<Cell>& out) const {
    out.clear();
    if (row >= 0) {
        if (row >= m_rows) {
            out.resize(size_t(m_cols));
            return;
        }
        out.resize(size_t(m_cols));
        VTermScreenCell cell;
        for (int col = 0; col < m_cols; ++col) {
            vterm_screen_get_cell(m_screen, VTermPos{row, col}, &cell);
            out[size_t(col)] = cellFromVTerm(&cell, nullptr);
        }
        return;
    }
    if (-row > int(m_ringCount)) {
        out.resize(size_t(m_cols));
        return;
    }
    const StoredLine& line = storedLine(row);
    out = line.cells;
    if (out.size() < size_t(m_cols)) {
        out.resize(size_t(m_cols));
    }
}

QString TerminalEngine::cellText(int row, int col) const {
    if (col < 0) {
        return {};
    }
    if (row >= 0) {
        if (row >= m_rows || col >= m_cols) {
            return {};
        }
        VTermScreenCell cell;
        vterm_screen_get_cell(m_screen, VTermPos{row, col}, &cell);
        if (cell.chars[0] == 0 || cell.chars[0] == kWideTailMarker) {
            return {};
        }
        QString text;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            const char32_t ch = cell.chars[i];
            text.append(QString::fromUcs4(&ch, 1));
        }
        return text;
    }
    if (-row > int(m_ringCount)) {
        return {};
    }
    const StoredLine& line = storedLine(row);
    if (size_t(col) >= line.cells.size()) {
        return {};
    }
    const Cell& cell = line.cells[size_t(col)];
    if (cell.ch == 0 || (cell.flags & WideTail)) {
        return {};
    }
    if (cell.flags & Combining) {
        for (const auto& [clusterCol, text] : line.clusters) {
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
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    CursorState state;
    state.row = pos.row;
    state.col = pos.col;
    state.visible = m_cursorVisible;
    state.blinking = m_cursorBlink;
    state.shape = m_cursorShape;
    return state;
}

bool TerminalEngine::bracketedPasteMode() const {
    // libvterm keeps the mode to itself; the start-of-paste marker is only written while it is
    // on, so asking for one (and keeping the answer) tells the mode.
    auto* self = const_cast<TerminalEngine*>(this);
    self->m_probing = true;
    self->m_probeOutput.clear();
    vterm_keyboard_start_paste(m_vt);
    self->m_probing = false;
    return !m_probeOutput.isEmpty();
}

// ---- input

bool TerminalEngine::keyPress(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text) {
    OutputBatch batch(*this);
    const qsizetype before = m_pendingOutput.size();
    const bool keypad = modifiers & Qt::KeypadModifier;
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    VTermModifier mod = toVTermModifier(modifiers);

    if (qtKey == Qt::Key_Backspace && ctrl) {
        // Ctrl+Backspace erases as ^H does in xterm rather than as a CSI u report.
        m_pendingOutput.append(alt ? "\x1b\x08" : "\x08");
        return true;
    }
    VTermKey key = specialKey(qtKey, keypad, keypad && !text.isEmpty());
    if (key == VTERM_KEY_KP_ENTER) {
        // Outside application keypad mode libvterm sends a line feed for the keypad's Enter;
        // terminals send what Enter sends.
        m_probing = true;
        m_probeOutput.clear();
        vterm_keyboard_key(m_vt, VTERM_KEY_KP_ENTER, VTERM_MOD_NONE);
        m_probing = false;
        if (m_probeOutput == "\n") {
            key = VTERM_KEY_ENTER;
        }
    }
    if (key != VTERM_KEY_NONE) {
        if (qtKey == Qt::Key_Backtab) {
            mod = VTermModifier(mod | VTERM_MOD_SHIFT);
        }
        vterm_keyboard_key(m_vt, key, mod);
        return m_pendingOutput.size() > before;
    }
    if (ctrl) {
        const int control = controlCharacter(qtKey);
        if (control >= 0) {
            if (alt) {
                m_pendingOutput.append('\x1b');
            }
            m_pendingOutput.append(char(control));
            return true;
        }
    }
    if (text.isEmpty()) {
        return false;
    }
    // Qt already turned some combinations into control characters; the text then is all there is.
    QByteArray bytes = text.toUtf8();
    if (alt) {
        bytes.prepend('\x1b');
    }
    m_pendingOutput.append(bytes);
    return true;
}

void TerminalEngine::sendText(const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    OutputBatch batch(*this);
    m_pendingOutput.append(text.toUtf8());
}

void TerminalEngine::paste(const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    OutputBatch batch(*this);
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    normalized.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    const bool bracketed = bracketedPasteMode();
    if (bracketed) {
        // The pasted text must not be able to end the paste early and type the rest as keys.
        normalized.remove(QStringLiteral("\x1b[201~"));
    }
    vterm_keyboard_start_paste(m_vt);
    m_pendingOutput.append(normalized.toUtf8());
    vterm_keyboard_end_paste(m_vt);
}

void TerminalEngine::mouseMove(int row, int col, Qt::KeyboardModifiers modifiers) {
    // libvterm reports whatever it is given; the program's mode decides here.
    if (m_mouseMode == MouseMode::Off) {
        return;
    }
    OutputBatch batch(*this);
    vterm_mouse_move(m_vt, std::clamp(row, 0, m_rows - 1), std::clamp(col, 0, m_cols - 1),
                     toVTermModifier(modifiers));
}

void TerminalEngine::mouseButton(int button, bool pressed, Qt::KeyboardModifiers modifiers) {
    if (m_mouseMode == MouseMode::Off) {
        return;
    }
    OutputBatch batch(*this);
    vterm_mouse_button(m_vt, button, pressed, toVTermModifier(modifiers));
}

void TerminalEngine::focusChanged(bool focused) {
    OutputBatch batch(*this);
    if (focused) {
        vterm_state_focus_in(m_state);
    } else {
        vterm_state_focus_out(m_state);
    }
}

// ---- colours

void TerminalEngine::setDefaultColors(const QColor& foreground, const QColor& background) {
    m_defaultFg = foreground.rgb();
    m_defaultBg = background.rgb();
    VTermColor fg;
    VTermColor bg;
    vterm_color_rgb(&fg, uint8_t(qRed(m_defaultFg)), uint8_t(qGreen(m_defaultFg)),
                    uint8_t(qBlue(m_defaultFg)));
    vterm_color_rgb(&bg, uint8_t(qRed(m_defaultBg)), uint8_t(qGreen(m_defaultBg)),
                    uint8_t(qBlue(m_defaultBg)));
    vterm_state_set_default_colors(m_state, &fg, &bg);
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
