// What the user does, as the bytes a program in the terminal reads: keys, text, pastes, mouse
// reports and focus reports. The forms are xterm's, with modifiers in the CSI u form where xterm
// has no other.
#include "platform/terminal/TerminalEngine.h"

#include <algorithm>

namespace vl {

namespace {

enum Modifier : int { ModShift = 1, ModAlt = 2, ModCtrl = 4 };

int modifierBits(Qt::KeyboardModifiers modifiers) {
    int bits = 0;
    if (modifiers & Qt::ShiftModifier) {
        bits |= ModShift;
    }
    if (modifiers & Qt::AltModifier) {
        bits |= ModAlt;
    }
    if (modifiers & Qt::ControlModifier) {
        bits |= ModCtrl;
    }
    return bits;
}

// The control character a Ctrl combination stands for, as xterm sends it; -1 when the key has
// none. Ctrl+I, Ctrl+M and Ctrl+[ go out as the plain controls, which every program reads.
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

// The keys with a form of their own, and how each is sent.
enum class Form : uint8_t {
    None,
    Literal, // one byte; with Shift or Ctrl the CSI u form
    Tab,     // Shift+Tab is CSI Z
    Enter,   // CR, or CR LF in line-feed mode
    Ss3,     // ESC O x; with modifiers CSI 1;m x
    Csi,     // CSI x; with modifiers CSI 1;m x
    Cursor,  // Ss3 in application cursor mode, else Csi
    CsiNum,  // CSI n ~; with modifiers CSI n;m ~
    Keypad,  // the character, or ESC O x in application keypad mode
};

struct KeyForm {
    Form form = Form::None;
    char literal = 0;
    int number = 0; // CsiNum's number; Keypad's final in application mode
};

KeyForm keypadForm(char text, char application) {
    return {Form::Keypad, text, application};
}

// keypadText: a key of the number block that produced text (Num Lock on).
KeyForm specialKey(int key, bool keypad, bool keypadText) {
    switch (key) {
    case Qt::Key_Return:
        return {Form::Enter, '\r', 0};
    case Qt::Key_Enter:
        return keypad ? keypadForm('\n', 'M') : KeyForm{Form::Enter, '\r', 0};
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return {Form::Tab, '\t', 0};
    case Qt::Key_Backspace:
        return {Form::Literal, '\x7f', 0};
    case Qt::Key_Escape:
        return {Form::Literal, '\x1b', 0};
    case Qt::Key_Up:
        return {Form::Cursor, 'A', 0};
    case Qt::Key_Down:
        return {Form::Cursor, 'B', 0};
    case Qt::Key_Left:
        return {Form::Cursor, 'D', 0};
    case Qt::Key_Right:
        return {Form::Cursor, 'C', 0};
    case Qt::Key_Insert:
        return {Form::CsiNum, '~', 2};
    case Qt::Key_Delete:
        return {Form::CsiNum, '~', 3};
    case Qt::Key_Home:
        return {Form::Cursor, 'H', 0};
    case Qt::Key_End:
        return {Form::Cursor, 'F', 0};
    case Qt::Key_PageUp:
        return {Form::CsiNum, '~', 5};
    case Qt::Key_PageDown:
        return {Form::CsiNum, '~', 6};
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        static constexpr KeyForm functions[] = {
            {Form::Ss3, 'P', 0},     {Form::Ss3, 'Q', 0},     {Form::Ss3, 'R', 0},
            {Form::Ss3, 'S', 0},     {Form::CsiNum, '~', 15}, {Form::CsiNum, '~', 17},
            {Form::CsiNum, '~', 18}, {Form::CsiNum, '~', 19}, {Form::CsiNum, '~', 20},
            {Form::CsiNum, '~', 21}, {Form::CsiNum, '~', 23}, {Form::CsiNum, '~', 24},
        };
        const int index = key - Qt::Key_F1;
        return index < int(std::size(functions)) ? functions[index] : KeyForm{};
    }
    if (!keypadText) {
        return {};
    }
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        return keypadForm(char('0' + (key - Qt::Key_0)), char('p' + (key - Qt::Key_0)));
    }
    switch (key) {
    case Qt::Key_Asterisk:
        return keypadForm('*', 'j');
    case Qt::Key_Plus:
        return keypadForm('+', 'k');
    case Qt::Key_Comma:
        return keypadForm(',', 'l');
    case Qt::Key_Minus:
        return keypadForm('-', 'm');
    case Qt::Key_Period:
        return keypadForm('.', 'n');
    case Qt::Key_Slash:
        return keypadForm('/', 'o');
    case Qt::Key_Equal:
        return keypadForm('=', 'X');
    default:
        return {};
    }
}

QByteArray number(int value) {
    return QByteArray::number(value);
}

} // namespace

bool TerminalEngine::keyPress(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text) {
    OutputBatch batch(*this);
    const bool keypad = modifiers & Qt::KeypadModifier;
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    int mods = modifierBits(modifiers);

    if (qtKey == Qt::Key_Backspace && ctrl) {
        // Ctrl+Backspace erases as ^H does in xterm rather than as a CSI u report.
        m_pendingOutput.append(alt ? "\x1b\x08" : "\x08");
        return true;
    }
    KeyForm form = specialKey(qtKey, keypad, keypad && !text.isEmpty());
    if (form.form == Form::Keypad && form.literal == '\n' && !m_appKeypad) {
        // The keypad's Enter sends what Enter sends outside application keypad mode.
        form = {Form::Enter, '\r', 0};
    }
    if (form.form != Form::None) {
        if (qtKey == Qt::Key_Backtab) {
            mods |= ModShift;
        }
        const qsizetype before = m_pendingOutput.size();
        sendKey(int(form.form), form.literal, form.number, mods);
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

void TerminalEngine::sendKey(int keyForm, char literal, int num, int mods) {
    const Form form = Form(keyForm);
    QByteArray& out = m_pendingOutput;
    auto asLiteral = [&] {
        if (mods & (ModShift | ModCtrl)) {
            out += "\x1b[" + number(uint8_t(literal)) + ';' + number(mods + 1) + 'u';
        } else {
            if (mods & ModAlt) {
                out += '\x1b';
            }
            out += literal;
        }
    };
    auto asCsi = [&] {
        if (mods == 0) {
            out += QByteArray("\x1b[") + literal;
        } else {
            out += "\x1b[1;" + number(mods + 1) + literal;
        }
    };
    auto asSs3 = [&] {
        if (mods == 0) {
            out += QByteArray("\x1bO") + literal;
        } else {
            asCsi();
        }
    };
    switch (form) {
    case Form::None:
        break;
    case Form::Tab:
        if (mods == ModShift) {
            out += "\x1b[Z";
        } else if (mods & ModShift) {
            out += "\x1b[1;" + number(mods + 1) + 'Z';
        } else {
            asLiteral();
        }
        break;
    case Form::Enter:
        if (m_newlineMode) {
            out += "\r\n";
        } else {
            asLiteral();
        }
        break;
    case Form::Literal:
        asLiteral();
        break;
    case Form::Ss3:
        asSs3();
        break;
    case Form::Csi:
        asCsi();
        break;
    case Form::Cursor:
        if (m_appCursor) {
            asSs3();
        } else {
            asCsi();
        }
        break;
    case Form::CsiNum:
        if (mods == 0) {
            out += "\x1b[" + number(num) + literal;
        } else {
            out += "\x1b[" + number(num) + ';' + number(mods + 1) + literal;
        }
        break;
    case Form::Keypad:
        if (m_appKeypad) {
            literal = char(num);
            asSs3();
        } else {
            asLiteral();
        }
        break;
    }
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
    m_pendingOutput.append(pasteBytes(text, m_bracketedPaste));
}

QByteArray TerminalEngine::pasteBytes(const QString& text, bool bracketed) {
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r' || c == u'\n') {
            safe.append(QLatin1Char('\r'));
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
                ++i;
            }
        } else if (c != 0x1b && c != 0x9b) {
            // With no ESC and no 8-bit CSI left, no end marker can be put together from the
            // pieces that remain, whatever they were.
            safe.append(QChar(c));
        }
    }
    QByteArray bytes;
    if (bracketed) {
        bytes.append("\x1b[200~");
    }
    bytes.append(safe.toUtf8());
    if (bracketed) {
        bytes.append("\x1b[201~");
    }
    return bytes;
}

void TerminalEngine::sendMouse(int code, bool pressed, int mods, int row, int col) {
    code |= mods << 2;
    QByteArray& out = m_pendingOutput;
    switch (m_mouseProtocol) {
    case MouseProtocol::X10:
        // One byte per value: positions past 222 are reported as 222.
        col = std::min(col, 0xff - 0x21);
        row = std::min(row, 0xff - 0x21);
        if (!pressed) {
            code = 3 | (mods << 2);
        }
        out += "\x1b[M";
        out += char(code + 0x20);
        out += char(col + 0x21);
        out += char(row + 0x21);
        break;
    case MouseProtocol::Utf8: {
        if (!pressed) {
            code = 3 | (mods << 2);
        }
        out += "\x1b[M";
        for (const int value : {code + 0x20, col + 0x21, row + 0x21}) {
            const char32_t ch = char32_t(value);
            out += QString::fromUcs4(&ch, 1).toUtf8();
        }
        break;
    }
    case MouseProtocol::Sgr:
        out +=
            "\x1b[<" + number(code) + ';' + number(col + 1) + ';' + number(row + 1) + (pressed ? 'M' : 'm');
        break;
    case MouseProtocol::Rxvt:
        if (!pressed) {
            code = 3 | (mods << 2);
        }
        out += "\x1b[" + number(code) + ';' + number(col + 1) + ';' + number(row + 1) + 'M';
        break;
    }
}

void TerminalEngine::mouseMove(int row, int col, Qt::KeyboardModifiers modifiers) {
    // Only the program's mode decides; nothing is reported while it does not track.
    if (m_mouseMode == MouseMode::Off) {
        return;
    }
    row = std::clamp(row, 0, m_rows - 1);
    col = std::clamp(col, 0, m_cols - 1);
    if (row == m_mouseRow && col == m_mouseCol) {
        return;
    }
    m_mouseRow = row;
    m_mouseCol = col;
    if ((m_mouseMode == MouseMode::Drag && m_mouseButtons) || m_mouseMode == MouseMode::Move) {
        OutputBatch batch(*this);
        const int button = (m_mouseButtons & 1) ? 1 : (m_mouseButtons & 2) ? 2 : (m_mouseButtons & 4) ? 3 : 4;
        sendMouse(button - 1 + 0x20, true, modifierBits(modifiers), row, col);
    }
}

void TerminalEngine::mouseButton(int button, bool pressed, Qt::KeyboardModifiers modifiers) {
    if (m_mouseMode == MouseMode::Off) {
        return;
    }
    const int before = m_mouseButtons;
    if (button >= 1 && button <= 3) {
        if (pressed) {
            m_mouseButtons |= 1 << (button - 1);
        } else {
            m_mouseButtons &= ~(1 << (button - 1));
        }
    }
    // The wheel has no releases worth reporting; a button already in that state sends nothing.
    if (m_mouseButtons == before && button < 4) {
        return;
    }
    OutputBatch batch(*this);
    const int mods = modifierBits(modifiers);
    if (button >= 1 && button < 4) {
        sendMouse(button - 1, pressed, mods, m_mouseRow, m_mouseCol);
    } else if (button >= 4 && button < 6) {
        sendMouse(button - 4 + 0x40, pressed, mods, m_mouseRow, m_mouseCol);
    }
}

void TerminalEngine::focusChanged(bool focused) {
    if (!m_focusReports) {
        return;
    }
    OutputBatch batch(*this);
    m_pendingOutput.append(focused ? "\x1b[I" : "\x1b[O");
}

} // namespace vl
