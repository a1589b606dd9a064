#include "review/FileText.h"

#include "platform/CharsetConverter.h"

#include <QStringConverter>

#include <unicode/ubrk.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <initializer_list>
#include <memory>

namespace vl {

namespace {

std::optional<QString> strict(QStringConverter::Encoding encoding, QByteArrayView bytes) {
    // Keep a second mark as text: only the one already dropped is the file's. Stateless, so that
    // a sequence the bytes cut off at their end is an error rather than held back and lost.
    QStringDecoder decoder(encoding,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// How many bytes at the end begin a UTF-8 sequence that they do not finish: a lead byte followed
// by fewer continuation bytes than it announces, the second in the range that lead allows. 0 when
// the bytes end otherwise.
qsizetype cutUtf8Sequence(QByteArrayView bytes) {
    for (qsizetype length = 1; length <= std::min<qsizetype>(3, bytes.size()); ++length) {
        const auto lead = uchar(bytes[bytes.size() - length]);
        if (lead >= 0x80 && lead <= 0xBF) {
            continue;
        }
        const qsizetype needed = lead >= 0xC2 && lead <= 0xDF   ? 2
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                : 0;
        if (length >= needed) {
            return 0;
        }
        if (length >= 2) {
            // No overlong form, surrogate or scalar beyond U+10FFFF.
            const auto second = uchar(bytes[bytes.size() - length + 1]);
            const uchar low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const uchar high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high) {
                return 0;
            }
        }
        return length;
    }
    return 0;
}

// UTF-8 that may end in a sequence the bytes cut off, as a log still being written or the output
// of a byte count does: the text before it, and one replacement character for the cut.
struct Utf8Reading {
    std::optional<QString> text;
    qsizetype cut = 0;
};

Utf8Reading utf8(QByteArrayView bytes) {
    const qsizetype cut = cutUtf8Sequence(bytes);
    return {strict(QStringConverter::Utf8, bytes.chopped(cut)), cut};
}

QString withCut(QString text, qsizetype cut) {
    if (cut > 0) {
        text += QChar(QChar::ReplacementCharacter);
    }
    return text;
}

// UTF-16 after its mark: whole units only, and every surrogate in a pair. A byte left over or a
// lone half of a pair would otherwise be dropped or shown as something the file does not hold.
std::optional<QString> strictUtf16(QStringConverter::Encoding encoding, QByteArrayView bytes) {
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    std::optional<QString> text = strict(encoding, bytes);
    if (!text) {
        return std::nullopt;
    }
    const qsizetype size = text->size();
    const QChar* units = text->constData();
    for (qsizetype i = 0; i < size; ++i) {
        if (units[i].isHighSurrogate() && i + 1 < size && units[i + 1].isLowSurrogate()) {
            ++i;
        } else if (units[i].isSurrogate()) {
            return std::nullopt;
        }
    }
    return text;
}

// Calls `visit` with each of the first 65,536 scalars of a text, its index in units, and whether
// it is a lone half of a surrogate pair (which no text holds).
template <typename Visit> void scalars(const QString& text, Visit&& visit) {
    const qsizetype size = text.size();
    qsizetype count = 0;
    for (qsizetype i = 0; i < size && count < 65536; ++i, ++count) {
        char32_t scalar = text[i].unicode();
        const qsizetype at = i;
        bool lone = false;
        if (QChar::isHighSurrogate(scalar) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(scalar)) {
            lone = true;
        }
        visit(scalar, at, lone);
    }
}

bool isC1(char32_t scalar) {
    return scalar >= 0x80 && scalar <= 0x9F;
}

// Fewer than 2 % of the first 65,536 scalars are ones no text would hold; in a legacy decoding
// the C1 controls count too, as they stand for bytes the encoding leaves undefined.
bool plausibleText(const QString& text, bool legacy) {
    qsizetype total = 0;
    qsizetype bad = 0;
    scalars(text, [&](char32_t scalar, qsizetype, bool lone) {
        ++total;
        const bool control = scalar < 0x20 && scalar != 0x09 && scalar != 0x0A && scalar != 0x0C &&
                             scalar != 0x0D && scalar != 0x1B;
        if (control || lone || scalar == 0xFFFD || (legacy && isC1(scalar))) {
            ++bad;
        }
    });
    return total == 0 || double(bad) / double(total) < 0.02;
}

// The language each legacy candidate is written in.
enum class Script { simplifiedChinese, traditionalChinese, japanese, latin };

struct Candidate {
    const char* converter;
    Script script;
};

// The candidates in the order that decides a tie.
constexpr std::array<Candidate, 4> candidates{{
    {"GB18030", Script::simplifiedChinese},
    {"Big5-HKSCS", Script::traditionalChinese},
    {"Shift_JIS", Script::japanese},
    {"windows-1252", Script::latin},
}};

// Double-byte codes of one encoding: lead bytes from `leadFrom` to `leadTo`, each with trail bytes
// from `trailFrom` to `trailTo` (codes the encoding leaves undefined are skipped).
struct Block {
    unsigned char leadFrom;
    unsigned char leadTo;
    unsigned char trailFrom;
    unsigned char trailTo;
};

using CharacterSet = std::bitset<0x10000>;

// The characters of some double-byte codes, and among them those whose second byte is an ASCII
// one: a single Western sign and the ASCII character after it read as one of those.
struct CodedCharacters {
    CharacterSet characters;
    CharacterSet asciiSecondByte;
};

CodedCharacters decodedBlocks(const char* converter, std::initializer_list<Block> blocks) {
    CodedCharacters set;
    const CharsetConverter decoder(converter, CharsetConverter::Undefined::fail);
    for (const Block& block : blocks) {
        for (int lead = block.leadFrom; lead <= block.leadTo; ++lead) {
            for (int trail = block.trailFrom; trail <= block.trailTo; ++trail) {
                const char code[] = {char(lead), char(trail)};
                const std::optional<QString> decoded = decoder.toText(QByteArrayView(code, 2));
                if (decoded && decoded->size() == 1) {
                    set.characters.set(decoded->at(0).unicode());
                    if (trail < 0x80) {
                        set.asciiSecondByte.set(decoded->at(0).unicode());
                    }
                }
            }
        }
    }
    return set;
}

// What ordinary text in a CJK language is mostly made of: the punctuation rows, kana, and the
// level-1 ideographs of its national character set (the few thousand in everyday use). A text in
// another encoding read as this one lands mostly on rarer ideographs, private-use codes or
// half-width kana instead.
const CodedCharacters& everyday(Script script) {
    static const std::array<CodedCharacters, 3> sets{
        decodedBlocks("GB18030",
                      {{0xA1, 0xA1, 0xA1, 0xFE}, {0xA3, 0xA3, 0xA1, 0xFE}, {0xB0, 0xD7, 0xA1, 0xFE}}),
        decodedBlocks("Big5-HKSCS",
                      {{0xA1, 0xA3, 0x40, 0xFE}, {0xA4, 0xC5, 0x40, 0xFE}, {0xC6, 0xC6, 0x40, 0x7E}}),
        decodedBlocks("Shift_JIS", {{0x81, 0x81, 0x40, 0xFC},
                                    {0x82, 0x82, 0x4F, 0xF1},
                                    {0x83, 0x83, 0x40, 0x96},
                                    {0x88, 0x88, 0x9F, 0xFC},
                                    {0x89, 0x97, 0x40, 0xFC},
                                    {0x98, 0x98, 0x40, 0x72}}),
    };
    return sets[std::size_t(script)];
}

bool isLatinLetter(char32_t scalar) {
    return (scalar >= 0xC0 && scalar <= 0xFF && scalar != 0xD7 && scalar != 0xF7) || scalar == 0x152 ||
           scalar == 0x153 || scalar == 0x160 || scalar == 0x161 || scalar == 0x178 || scalar == 0x17D ||
           scalar == 0x17E;
}

bool isAsciiLetter(const QString& text, qsizetype at) {
    if (at < 0 || at >= text.size()) {
        return false;
    }
    const char16_t unit = text[at].unicode();
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

// Which ASCII characters a Western sign takes directly beside it in ordinary text: an opening mark
// or a bullet stands before a word, not after one; a closing mark or a trade mark after a word, not
// before one; a currency, section or per mille sign beside digits or spaces, not letters.
struct SignNeighbours {
    bool letterBefore;
    bool letterAfter;
    bool punctuationAfter;
};

constexpr SignNeighbours anyNeighbour{true, true, true};
constexpr SignNeighbours opening{false, true, false};
constexpr SignNeighbours openingQuote{false, true, true};
constexpr SignNeighbours closing{true, false, true};
constexpr SignNeighbours amount{false, false, true};

// The signs and typographic punctuation of windows-1252 that Western text uses, with the neighbours
// each takes. Not the spacing diaeresis, macron and cedilla, the broken bar, the not sign or the
// currency sign, which ordinary text rarely holds.
std::optional<SignNeighbours> westernSign(char32_t scalar) {
    switch (scalar) {
    // Bytes 0x80 to 0x9F: euro, low quotes, ellipsis, daggers, per mille, angle quotes, quotes,
    // bullet, dashes, trade mark.
    case 0x20AC:
    case 0x2030:
        return amount;
    case 0x201A:
    case 0x201E:
    case 0x201C:
        return openingQuote;
    case 0x2039:
    case 0x2022:
        return opening;
    case 0x2020:
    case 0x2021:
    case 0x203A:
    case 0x201D:
    case 0x2122:
        return closing;
    // Marks that stand inside words as well as beside them; the single quotes also stand for an
    // apostrophe.
    case 0x2018:
    case 0x2019:
    case 0x2026:
    case 0x2013:
    case 0x2014:
        return anyNeighbour;
    // Bytes 0xA0 to 0xBF: no-break space, inverted exclamation mark, cent, pound, yen, section,
    // copyright, ordinal indicators, angle quotes, registered, degree, plus-minus, superscript
    // digits, acute accent (often typed for an apostrophe), micro, pilcrow, middle dot, fractions,
    // inverted question mark.
    case 0xA1:
    case 0xAB:
    case 0xBF:
        return opening;
    case 0xA2:
    case 0xA3:
    case 0xA5:
    case 0xA7:
    case 0xB6:
        return amount;
    case 0xAE:
    case 0xB2:
    case 0xB3:
    case 0xB9:
    case 0xBB:
        return closing;
    case 0xA0:
    case 0xA9:
    case 0xAA:
    case 0xB0:
    case 0xB1:
    case 0xB4:
    case 0xB5:
    case 0xB7:
    case 0xBA:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    // Multiplication and division.
    case 0xD7:
    case 0xF7:
        return anyNeighbour;
    default:
        return std::nullopt;
    }
}

bool isAsciiPunctuation(const QString& text, qsizetype at) {
    if (at < 0 || at >= text.size()) {
        return false;
    }
    const char16_t unit = text[at].unicode();
    return unit > 0x20 && unit < 0x7F && !QChar::isLetterOrNumber(unit);
}

// Whether a Western sign at `at` has only neighbours it takes.
bool amongItsNeighbours(const SignNeighbours& sign, const QString& text, qsizetype at) {
    return (sign.letterBefore || !isAsciiLetter(text, at - 1)) &&
           (sign.letterAfter || !isAsciiLetter(text, at + 1)) &&
           (sign.punctuationAfter || !isAsciiPunctuation(text, at + 1));
}

bool isAscii(const QString& text, qsizetype at) {
    return at >= 0 && at < text.size() && text[at].unicode() < 0x80;
}

bool isBeyondAscii(const QString& text, qsizetype at) {
    return at >= 0 && at < text.size() && text[at].unicode() >= 0x80;
}

// How many characters beyond ASCII, among a text's first 65,536 units, belong to Chinese or
// Japanese words of two characters or more, as ICU's dictionary-based word breaking finds them.
// Everyday characters alone cannot tell Big5 from GB18030 where both read the bytes as common
// ideographs; only the real text of the two reads as words.
qsizetype charactersInWords(const QString& text) {
    const QStringView shown = QStringView(text).first(std::min<qsizetype>(text.size(), 65536));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> words(
        ubrk_open(UBRK_WORD, "", reinterpret_cast<const UChar*>(shown.utf16()), int32_t(shown.size()),
                  &status),
        &ubrk_close);
    if (U_FAILURE(status) || !words) {
        return 0;
    }
    qsizetype count = 0;
    int32_t start = ubrk_first(words.get());
    for (int32_t end = ubrk_next(words.get()); end != UBRK_DONE; start = end, end = ubrk_next(words.get())) {
        const int32_t kind = ubrk_getRuleStatus(words.get());
        if (kind < UBRK_WORD_KANA || kind >= UBRK_WORD_IDEO_LIMIT) {
            continue;
        }
        qsizetype characters = 0;
        for (const QChar unit : shown.sliced(start, end - start)) {
            characters += unit.unicode() >= 0x80 && !unit.isLowSurrogate() ? 1 : 0;
        }
        if (characters >= 2) {
            count += characters;
        }
    }
    return count;
}

// How much of a decoding reads as text of its language: among the characters beyond ASCII, the
// share of everyday ones less the share of ones no text holds (C1 controls, private use,
// unassigned), and for Chinese and Japanese plus the share that forms words.
//
// A Latin letter counts as everyday inside a word, next to an ASCII letter, and a Western sign
// where it stands among ASCII, alone or with other signs: a CJK text read as windows-1252 gives
// runs of accented letters and signs mixed instead. Conversely a CJK character with only ASCII
// beside it counts for half when its second byte is an ASCII one: that is also how a Western sign
// before an ASCII letter or digit reads, and a lone character is weak evidence of either. A sign
// beside an ASCII letter or punctuation it does not take ("URL¡G%s", "‰E Alt") counts for a
// quarter: the CJK reading of the same two bytes ("URL：%s", "右 Alt") is the likelier one, and
// the sign still beats a reading with nothing everyday in it.
double likeness(const QString& text, Script script) {
    qsizetype others = 0;
    double good = 0;
    qsizetype bad = 0;
    // Where the run of characters beyond ASCII that was last looked at ends, and whether it is
    // made of Western signs only with ASCII beside it.
    qsizetype runEnd = 0;
    bool signRun = false;
    scalars(text, [&](char32_t scalar, qsizetype at, bool lone) {
        if (scalar < 0x80) {
            return;
        }
        ++others;
        const qsizetype after = at + (scalar > 0xFFFF ? 2 : 1);
        if (script == Script::latin && at >= runEnd) {
            // The start of a run: the unit before it is ASCII, or there is none.
            runEnd = at;
            signRun = true;
            while (runEnd < text.size() && text[runEnd].unicode() >= 0x80) {
                signRun = signRun && westernSign(text[runEnd].unicode()).has_value();
                ++runEnd;
            }
            signRun = signRun && (isAscii(text, at - 1) || isAscii(text, runEnd));
        }
        const QChar::Category category = QChar::category(scalar);
        if (lone || isC1(scalar) || scalar == 0xFFFD || category == QChar::Other_PrivateUse ||
            category == QChar::Other_NotAssigned) {
            ++bad;
        } else if (script == Script::latin) {
            if (signRun) {
                good += amongItsNeighbours(*westernSign(scalar), text, at) ? 1.0 : 0.25;
            } else if (isLatinLetter(scalar) && (isAsciiLetter(text, at - 1) || isAsciiLetter(text, after))) {
                good += 1;
            }
        } else if (scalar <= 0xFFFF && everyday(script).characters.test(scalar)) {
            const bool amongAscii = (isAscii(text, at - 1) || isAscii(text, after)) &&
                                    !isBeyondAscii(text, at - 1) && !isBeyondAscii(text, after);
            good += amongAscii && everyday(script).asciiSecondByte.test(scalar) ? 0.5 : 1.0;
        }
    });
    if (others == 0) {
        return 0.0;
    }
    if (script != Script::latin) {
        good += double(charactersInWords(text));
    }
    return (good - double(bad)) / double(others);
}

} // namespace

std::optional<QString> FileText::detectLegacy(const QByteArray& bytes) {
    // Every candidate that converts without loss is judged by how much of it reads as its
    // language; a tie goes to the earlier candidate.
    std::optional<QString> best;
    double bestScore = 0;
    for (const Candidate& candidate : candidates) {
        const CharsetConverter converter(candidate.converter, CharsetConverter::Undefined::fail);
        std::optional<QString> text = converter.toText(bytes);
        if (!text) {
            continue;
        }
        const double score = likeness(*text, candidate.script);
        if (!best || score > bestScore) {
            best = std::move(text);
            bestScore = score;
        }
    }
    return best;
}

std::optional<QString> FileText::decode(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return QString(QLatin1String(""));
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        Utf8Reading reading = utf8(QByteArrayView(bytes).sliced(3));
        if (!reading.text) {
            return std::nullopt;
        }
        return withCut(std::move(*reading.text), reading.cut);
    }
    if (bytes.startsWith("\xFF\xFE")) {
        return strictUtf16(QStringConverter::Utf16LE, QByteArrayView(bytes).sliced(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        return strictUtf16(QStringConverter::Utf16BE, QByteArrayView(bytes).sliced(2));
    }
    if (QByteArrayView(bytes).first(std::min<qsizetype>(bytes.size(), 8192)).contains('\0')) {
        return std::nullopt;
    }
    Utf8Reading reading = utf8(bytes);
    if (reading.text) {
        // One byte that could start a sequence after nothing but ASCII is as likely a legacy
        // letter ("Gruß" in windows-1252); a cut sequence of two or three consistent bytes, or one
        // after other sequences, is UTF-8.
        const QString& text = *reading.text;
        const auto utf8Before = [&] {
            return std::any_of(text.cbegin(), text.cend(), [](QChar unit) { return unit.unicode() >= 0x80; });
        };
        if (reading.cut == 0 || (reading.cut >= 2 && !text.isEmpty()) || utf8Before()) {
            if (!plausible(text)) {
                return std::nullopt;
            }
            return withCut(std::move(*reading.text), reading.cut);
        }
    }
    if (auto text = detectLegacy(bytes)) {
        return plausibleText(*text, true) ? text : std::nullopt;
    }
    return std::nullopt;
}

bool FileText::plausible(const QString& text) {
    return plausibleText(text, false);
}

} // namespace vl
