#include "platform/terminal/TerminalParser.h"

#include <QChar>

#include <algorithm>
#include <iterator>

namespace vl {

namespace {

constexpr char32_t kReplacement = 0xfffd;

void appendUtf8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out += char(ch);
    } else if (ch < 0x800) {
        out += char(0xc0 | (ch >> 6));
        out += char(0x80 | (ch & 0x3f));
    } else if (ch < 0x10000) {
        out += char(0xe0 | (ch >> 12));
        out += char(0x80 | ((ch >> 6) & 0x3f));
        out += char(0x80 | (ch & 0x3f));
    } else {
        out += char(0xf0 | (ch >> 18));
        out += char(0x80 | ((ch >> 12) & 0x3f));
        out += char(0x80 | ((ch >> 6) & 0x3f));
        out += char(0x80 | (ch & 0x3f));
    }
}

} // namespace

void TerminalParser::reset() {
    m_state = State::Ground;
    m_string.clear();
    m_stringOverflow = false;
    m_utf8Need = 0;
}

void TerminalParser::feed(const char* bytes, size_t length) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    const auto* end = p + length;
    while (p < end) {
        if (m_utf8Need == 0) {
            if (m_state == State::Ground && *p >= 0x20 && *p < 0x7f) {
                const uint8_t* start = p;
                do {
                    ++p;
                } while (p < end && *p >= 0x20 && *p < 0x7f);
                m_handler.printAscii(reinterpret_cast<const char*>(start), size_t(p - start));
                continue;
            }
            const uint8_t b = *p++;
            if (b < 0x80) {
                codePoint(b);
            } else if (b >= 0xc2 && b <= 0xdf) {
                m_utf8Need = 1;
                m_utf8Value = b & 0x1f;
                m_utf8Min = 0x80;
            } else if (b >= 0xe0 && b <= 0xef) {
                m_utf8Need = 2;
                m_utf8Value = b & 0x0f;
                m_utf8Min = 0x800;
            } else if (b >= 0xf0 && b <= 0xf4) {
                m_utf8Need = 3;
                m_utf8Value = b & 0x07;
                m_utf8Min = 0x10000;
            } else {
                codePoint(kReplacement);
            }
            continue;
        }
        const uint8_t b = *p;
        if ((b & 0xc0) != 0x80) {
            // A character cut short; the byte that cut it starts afresh.
            m_utf8Need = 0;
            codePoint(kReplacement);
            continue;
        }
        ++p;
        m_utf8Value = (m_utf8Value << 6) | (b & 0x3f);
        if (--m_utf8Need == 0) {
            char32_t value = m_utf8Value;
            if (value < m_utf8Min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
                value = kReplacement;
            }
            codePoint(value);
        }
    }
}

void TerminalParser::begin(State state) {
    m_state = state;
    if (state == State::OscString || state == State::IgnoredString) {
        m_string.clear();
        m_stringOverflow = false;
    }
}

void TerminalParser::startEscape() {
    m_seq.count = 0;
    m_seq.prefix = 0;
    m_seq.intermediateCount = 0;
    m_seq.final = 0;
    m_paramStarted = false;
    m_tooManyIntermediates = false;
    m_state = State::Escape;
}

void TerminalParser::collect(char32_t ch) {
    if (m_seq.intermediateCount < kMaxIntermediates) {
        m_seq.intermediates[m_seq.intermediateCount++] = char(ch);
        m_seq.intermediates[m_seq.intermediateCount] = 0;
    } else {
        m_tooManyIntermediates = true;
    }
}

void TerminalParser::param(char32_t ch) {
    if (m_seq.count == 0) {
        m_seq.count = 1;
        m_seq.params[0] = -1;
        m_seq.sub[0] = false;
    }
    m_paramStarted = true;
    if (ch == ';' || ch == ':') {
        if (m_seq.count < kMaxParams) {
            m_seq.params[m_seq.count] = -1;
            m_seq.sub[m_seq.count] = ch == ':';
            ++m_seq.count;
        } else {
            // Parameters past the last slot are dropped; digits after this point change nothing.
            m_seq.params[kMaxParams - 1] = -2;
        }
        return;
    }
    int32_t& value = m_seq.params[m_seq.count - 1];
    if (value == -2) {
        return;
    }
    value = std::min<int32_t>((value < 0 ? 0 : value) * 10 + int32_t(ch - '0'), kMaxParamValue);
}

void TerminalParser::endString() {
    if (m_stringState == State::OscString && !m_stringOverflow) {
        m_handler.osc(m_string);
    }
    m_string.clear();
    m_state = State::Ground;
}

// C1 controls arrive as UTF-8 encoded code points 0x80..0x9f; a few of them start sequences
// as their ESC forms do.
void TerminalParser::c1(char32_t ch) {
    if (m_state == State::OscString || m_state == State::IgnoredString || m_state == State::StringEscape) {
        const State interrupted = m_state == State::StringEscape ? m_stringState : m_state;
        m_stringState = interrupted;
        if (ch == 0x9c) {
            endString();
            return;
        }
        // Anything else abandons the string.
        m_string.clear();
        m_state = State::Ground;
    }
    switch (ch) {
    case 0x9b: // CSI
        startEscape();
        m_state = State::CsiParam;
        return;
    case 0x9d: // OSC
        m_stringState = State::OscString;
        begin(State::OscString);
        return;
    case 0x90: // DCS
    case 0x98: // SOS
    case 0x9e: // PM
    case 0x9f: // APC
        m_stringState = State::IgnoredString;
        begin(State::IgnoredString);
        return;
    case 0x9c: // ST outside a string
        m_state = State::Ground;
        return;
    default:
        m_state = State::Ground;
        m_handler.control(ch);
        return;
    }
}

void TerminalParser::escapeByte(char32_t ch) {
    if (ch >= 0x20 && ch <= 0x2f) {
        collect(ch);
        m_state = State::EscapeIntermediate;
        return;
    }
    if (m_state == State::Escape) {
        switch (ch) {
        case '[':
            m_state = State::CsiParam;
            return;
        case ']':
            m_stringState = State::OscString;
            begin(State::OscString);
            return;
        case 'P':
        case 'X':
        case '^':
        case '_':
            m_stringState = State::IgnoredString;
            begin(State::IgnoredString);
            return;
        default:
            break;
        }
    }
    m_state = State::Ground;
    if (ch >= 0x30 && ch <= 0x7e && !m_tooManyIntermediates) {
        m_seq.final = char(ch);
        m_handler.escape(m_seq);
    }
}

void TerminalParser::codePoint(char32_t ch) {
    // Controls that act the same in every state.
    if (ch == 0x1b) {
        if (m_state == State::OscString || m_state == State::IgnoredString) {
            m_stringState = m_state;
            m_state = State::StringEscape;
            return;
        }
        if (m_state == State::StringEscape) {
            // ESC ESC: the string ends unfinished.
            m_string.clear();
        }
        startEscape();
        return;
    }
    if (ch == 0x18 || ch == 0x1a) { // CAN, SUB: whatever was under way is cancelled
        m_string.clear();
        m_state = State::Ground;
        return;
    }
    if (ch >= 0x80 && ch <= 0x9f) {
        c1(ch);
        return;
    }

    switch (m_state) {
    case State::Ground:
        if (ch < 0x20) {
            m_handler.control(ch);
        } else if (ch != 0x7f) {
            m_handler.print(ch);
        }
        return;

    case State::Escape:
    case State::EscapeIntermediate:
        if (ch < 0x20) {
            m_handler.control(ch);
        } else if (ch == 0x7f) {
            // ignored
        } else if (ch < 0x80) {
            escapeByte(ch);
        } else {
            m_state = State::Ground;
        }
        return;

    case State::CsiParam:
        if (ch < 0x20) {
            m_handler.control(ch);
        } else if ((ch >= '0' && ch <= '9') || ch == ';' || ch == ':') {
            param(ch);
        } else if (ch >= '<' && ch <= '?') {
            if (!m_paramStarted && m_seq.prefix == 0) {
                m_seq.prefix = char(ch);
            } else {
                m_state = State::CsiIgnore;
            }
        } else if (ch >= 0x20 && ch <= 0x2f) {
            collect(ch);
            m_state = State::CsiIntermediate;
        } else if (ch >= 0x40 && ch <= 0x7e) {
            m_state = State::Ground;
            if (!m_tooManyIntermediates) {
                m_seq.final = char(ch);
                m_handler.csi(m_seq);
            }
        } else if (ch != 0x7f) {
            m_state = State::CsiIgnore;
        }
        return;

    case State::CsiIntermediate:
        if (ch < 0x20) {
            m_handler.control(ch);
        } else if (ch >= 0x20 && ch <= 0x2f) {
            collect(ch);
        } else if (ch >= 0x40 && ch <= 0x7e) {
            m_state = State::Ground;
            if (!m_tooManyIntermediates) {
                m_seq.final = char(ch);
                m_handler.csi(m_seq);
            }
        } else if (ch != 0x7f) {
            m_state = State::CsiIgnore;
        }
        return;

    case State::CsiIgnore:
        if (ch < 0x20) {
            m_handler.control(ch);
        } else if (ch >= 0x40 && ch <= 0x7e) {
            m_state = State::Ground;
        }
        return;

    case State::OscString:
        if (ch == 0x07) {
            m_stringState = State::OscString;
            endString();
        } else if (ch >= 0x20) {
            if (m_string.size() + 4 <= kMaxStringLength) {
                appendUtf8(m_string, ch);
            } else {
                m_stringOverflow = true;
            }
        }
        return;

    case State::IgnoredString:
        return;

    case State::StringEscape:
        if (ch == '\\') {
            endString();
            return;
        }
        // Another sequence begins: the string ends where the ESC stood.
        endString();
        startEscape();
        codePoint(ch);
        return;
    }
}

// ---- character widths

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// East Asian wide and full-width ranges and the emoji shown two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},   {0x23f0, 0x23f0},
    {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267f, 0x267f},
    {0x2693, 0x2693},   {0x26a1, 0x26a1},   {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},
    {0x26ce, 0x26ce},   {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
    {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},   {0x2728, 0x2728},
    {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27b0, 0x27b0},   {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},
    {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
    {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4}, {0x17000, 0x18cff}, {0x1b000, 0x1b2ff},
    {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251},
    {0x1f260, 0x1f265}, {0x1f300, 0x1f320}, {0x1f32d, 0x1f335}, {0x1f337, 0x1f37c}, {0x1f37e, 0x1f393},
    {0x1f3a0, 0x1f3ca}, {0x1f3cf, 0x1f3d3}, {0x1f3e0, 0x1f3f0}, {0x1f3f4, 0x1f3f4}, {0x1f3f8, 0x1f43e},
    {0x1f440, 0x1f440}, {0x1f442, 0x1f4fc}, {0x1f4ff, 0x1f53d}, {0x1f54b, 0x1f54e}, {0x1f550, 0x1f567},
    {0x1f57a, 0x1f57a}, {0x1f595, 0x1f596}, {0x1f5a4, 0x1f5a4}, {0x1f5fb, 0x1f64f}, {0x1f680, 0x1f6c5},
    {0x1f6cc, 0x1f6cc}, {0x1f6d0, 0x1f6d2}, {0x1f6d5, 0x1f6d7}, {0x1f6dc, 0x1f6df}, {0x1f6eb, 0x1f6ec},
    {0x1f6f4, 0x1f6fc}, {0x1f7e0, 0x1f7eb}, {0x1f7f0, 0x1f7f0}, {0x1f90c, 0x1f93a}, {0x1f93c, 0x1f945},
    {0x1f947, 0x1f9ff}, {0x1fa70, 0x1fa7c}, {0x1fa80, 0x1fa88}, {0x1fa90, 0x1fabd}, {0x1fabf, 0x1fac5},
    {0x1face, 0x1fadb}, {0x1fae0, 0x1fae8}, {0x1faf0, 0x1faf8}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

} // namespace

int terminalCharWidth(char32_t ch) {
    if (ch < 0x300) {
        return 1;
    }
    if (ch >= 0x1160 && ch <= 0x11ff) {
        return 0; // Hangul vowels and final consonants join the syllable before
    }
    switch (QChar::category(uint(ch))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return 0;
    default:
        break;
    }
    if (ch < kWide[0].first) {
        return 1;
    }
    const auto* found =
        std::upper_bound(std::begin(kWide), std::end(kWide), ch,
                         [](char32_t value, const Range& range) { return value < range.first; });
    if (found == std::begin(kWide)) {
        return 1;
    }
    --found;
    return ch <= found->last ? 2 : 1;
}

} // namespace vl
