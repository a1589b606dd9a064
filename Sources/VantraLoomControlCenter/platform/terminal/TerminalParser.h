#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl {

// The escape-sequence state machine of DEC/ANSI terminals over UTF-8 input: bytes go in, and
// text runs, control functions, escape and control sequences and operating system commands come
// out to a handler. Everything it keeps is bounded: parameters beyond kMaxParams are dropped,
// values are capped, too many intermediates void the sequence, and a command string longer than
// kMaxStringLength is dropped whole. Input split anywhere (even inside a UTF-8 character) parses
// as if it had come in one piece.
class TerminalParser {
public:
    static constexpr int kMaxParams = 32;
    static constexpr int kMaxIntermediates = 2;
    static constexpr int32_t kMaxParamValue = 65535;
    static constexpr size_t kMaxStringLength = 4096;

    struct Sequence {
        // Values; -1 where the parameter was left out.
        int32_t params[kMaxParams];
        // Whether params[i] followed a colon: a sub-parameter of the one before it.
        bool sub[kMaxParams];
        int count = 0;
        char prefix = 0; // a private marker: one of < = > ? before the parameters, else 0
        char intermediates[kMaxIntermediates + 1] = {};
        int intermediateCount = 0;
        char final = 0;

        int32_t param(int index, int32_t fallback) const {
            return index < count && params[index] >= 0 ? params[index] : fallback;
        }
        // At least 1: counts and positions where 0 means 1.
        int32_t count1(int index) const {
            const int32_t value = param(index, 1);
            return value < 1 ? 1 : value;
        }
        char intermediate() const { return intermediateCount == 1 ? intermediates[0] : 0; }
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        // Printable ASCII (0x20..0x7e), the common case, in runs.
        virtual void printAscii(const char* text, size_t length) = 0;
        // Any other printable character.
        virtual void print(char32_t ch) = 0;
        // C0 controls other than ESC, CAN and SUB, and C1 controls that do not start a sequence.
        virtual void control(char32_t code) = 0;
        virtual void escape(const Sequence& sequence) = 0;
        virtual void csi(const Sequence& sequence) = 0;
        // The text of an operating system command (without its introducer and terminator).
        virtual void osc(std::string_view text) = 0;
    };

    explicit TerminalParser(Handler& handler) : m_handler(handler) {}

    void feed(const char* bytes, size_t length);
    void reset();

private:
    enum class State : uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        OscString,
        IgnoredString, // DCS, SOS, PM, APC: read to their end and dropped
        StringEscape,  // ESC inside a string: ST or the start of something else
    };

    void codePoint(char32_t ch);
    void begin(State state);
    void startEscape();
    void escapeByte(char32_t ch);
    void c1(char32_t ch);
    void param(char32_t ch);
    void collect(char32_t ch);
    void endString();

    Handler& m_handler;
    State m_state = State::Ground;
    State m_stringState = State::Ground; // the string an ESC interrupted
    Sequence m_seq;
    bool m_paramStarted = false;
    bool m_tooManyIntermediates = false;
    std::string m_string;
    bool m_stringOverflow = false;

    // UTF-8 decoding across calls.
    char32_t m_utf8Value = 0;
    int m_utf8Need = 0;
    char32_t m_utf8Min = 0;
};

// Columns a character takes on the terminal: 0 for marks that join the character before,
// 2 for East Asian wide and full-width characters and emoji, else 1.
int terminalCharWidth(char32_t ch);

} // namespace vl
