#include "review/Scanner.h"

#include <QString>

#include <algorithm>
#include <array>

namespace vl {

namespace {

constexpr bool isBlank(char16_t u) {
    return u == u' ' || u == u'\t' || u == u'\r';
}
constexpr bool isWhitespace(char16_t u) {
    return isBlank(u) || u == u'\n';
}
constexpr bool isLetter(char16_t u) {
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}
constexpr bool isDigit(char16_t u) {
    return u >= u'0' && u <= u'9';
}
constexpr bool isNameUnit(char16_t u) {
    return isLetter(u) || isDigit(u) || u == u'_' || u >= 128;
}
constexpr bool startsWord(char16_t u) {
    return isLetter(u) || u == u'_' || u >= 128;
}
constexpr char16_t asciiLower(char16_t u) {
    return (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u;
}

using Kind = CodeTokenKind;

} // namespace

Scanner::Scanner(const char16_t* text, qsizetype size, CodeLanguage language, std::vector<CodeToken>& tokens)
    : text_(text), size_(size), language_(language), syntax_(Syntax::rules(language)), tokens_(tokens) {}

void Scanner::run(qsizetype start, qsizetype limit) {
    switch (syntax_.mode) {
    case Syntax::Mode::code:
    case Syntax::Mode::yaml:
    case Syntax::Mode::ini:
        code(start, limit);
        break;
    case Syntax::Mode::markup:
        markup(start, limit);
        break;
    case Syntax::Mode::json:
        json(start, limit);
        break;
    case Syntax::Mode::css:
        css(start, limit);
        break;
    case Syntax::Mode::markdown:
        markdown(start, limit);
        break;
    case Syntax::Mode::diff:
        diff(start, limit);
        break;
    }
}

void Scanner::nested(CodeLanguage language, qsizetype start, qsizetype limit) {
    Scanner inner(text_, size_, language, tokens_);
    inner.run(start, limit);
}

// ---- helpers ----------------------------------------------------------------

void Scanner::emitToken(qsizetype from, qsizetype to, CodeTokenKind kind) {
    if (from < to) {
        tokens_.push_back(CodeToken{from, to - from, kind});
    }
}

bool Scanner::matches(std::u16string_view pattern, qsizetype at, qsizetype limit) const {
    if (pattern.empty() || at < 0 || at + qsizetype(pattern.size()) > limit) {
        return false;
    }
    return std::u16string_view(text_ + at, pattern.size()) == pattern;
}

std::optional<qsizetype> Scanner::find(std::u16string_view pattern, qsizetype from, qsizetype limit) const {
    if (pattern.empty() || from >= limit) {
        return std::nullopt;
    }
    const std::u16string_view range(text_ + from, std::size_t(limit - from));
    const std::size_t found = range.find(pattern);
    if (found == std::u16string_view::npos) {
        return std::nullopt;
    }
    return from + qsizetype(found);
}

std::optional<qsizetype> Scanner::nextNonSpace(qsizetype from, qsizetype limit) const {
    for (qsizetype p = from; p < limit; ++p) {
        if (!isBlank(text_[p])) {
            return p;
        }
    }
    return std::nullopt;
}

qsizetype Scanner::lineEnd(qsizetype from, qsizetype limit) const {
    if (from >= limit) {
        return limit;
    }
    const std::u16string_view range(text_ + from, std::size_t(limit - from));
    const std::size_t found = range.find(u'\n');
    return found == std::u16string_view::npos ? limit : from + qsizetype(found);
}

qsizetype Scanner::stringEnd(const StringRule& rule, qsizetype from, qsizetype limit) const {
    qsizetype p = from + qsizetype(rule.open.size());
    if (p >= limit) {
        return limit;
    }
    while (true) {
        if (rule.escapes && text_[p] == u'\\') {
            p += 2;
            if (p >= limit) {
                return limit;
            }
        } else if (!rule.close.empty() && matches(rule.close, p, limit)) {
            return p + qsizetype(rule.close.size());
        } else if (!rule.multiline && text_[p] == u'\n') {
            return p;
        } else {
            ++p;
            if (p >= limit) {
                return limit;
            }
        }
    }
}

qsizetype Scanner::number(qsizetype from, qsizetype limit) const {
    qsizetype p = from + 1;
    while (p < limit) {
        const char16_t u = text_[p];
        if (isNameUnit(u) || u == u'.') {
            ++p;
        } else if ((u == u'+' || u == u'-') && (text_[p - 1] == u'e' || text_[p - 1] == u'E')) {
            ++p;
        } else {
            break;
        }
    }
    return std::min(p, limit);
}

std::optional<qsizetype> Scanner::yamlKey(qsizetype from, qsizetype limit) const {
    if (from >= limit) {
        return std::nullopt;
    }
    const char16_t first = text_[from];
    if (first == u'"' || first == u'#' || first == u'\'') {
        return std::nullopt;
    }
    if (first == u'-' && from + 1 < limit && isBlank(text_[from + 1])) {
        return std::nullopt;
    }
    for (qsizetype p = from; p < limit; ++p) {
        const char16_t u = text_[p];
        if (u == u'\n' || u == u'#') {
            return std::nullopt;
        }
        if (u == u':') {
            if (p + 1 == limit || isWhitespace(text_[p + 1])) {
                return p;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<qsizetype> Scanner::iniKey(qsizetype from, qsizetype limit) const {
    if (from >= limit) {
        return std::nullopt;
    }
    const char16_t first = text_[from];
    if (!(isLetter(first) || first == u'_' || first >= 128 || first == u'"')) {
        return std::nullopt;
    }
    for (qsizetype p = from; p < limit; ++p) {
        const char16_t u = text_[p];
        if (u == u'\n') {
            return std::nullopt;
        }
        if (u == u':' || u == u'=') {
            return p;
        }
        if (!(isNameUnit(u) || isBlank(u) || u == u'"' || u == u'-' || u == u'.')) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<qsizetype> Scanner::blockComment(qsizetype i, qsizetype limit) {
    for (const auto& [open, close] : syntax_.blockComments) {
        if (matches(open, i, limit)) {
            const auto closer = find(close, i + qsizetype(open.size()), limit);
            const qsizetype end = closer ? *closer + qsizetype(close.size()) : limit;
            emitToken(i, end, Kind::comment);
            return end;
        }
    }
    return std::nullopt;
}

CodeTokenKind Scanner::classify(qsizetype from, qsizetype to, qsizetype limit, bool& found) {
    std::u16string_view name = word(from, to);
    if (syntax_.caseInsensitive) {
        const bool ascii = std::all_of(name.begin(), name.end(), [](char16_t u) { return u < 128; });
        if (ascii) {
            lowered_.assign(name);
            std::transform(lowered_.begin(), lowered_.end(), lowered_.begin(), asciiLower);
        } else {
            const QString lower = QStringView(name.data(), qsizetype(name.size())).toString().toLower();
            lowered_.assign(reinterpret_cast<const char16_t*>(lower.utf16()), std::size_t(lower.size()));
        }
        name = lowered_;
    }
    found = true;
    if (syntax_.keywords.contains(name)) {
        return Kind::keyword;
    }
    if (syntax_.types.contains(name)) {
        return Kind::type;
    }
    // The capital is the word's own, also in case-insensitive languages (class names in PHP).
    if (syntax_.capitalizedTypes && text_[from] >= u'A' && text_[from] <= u'Z') {
        return Kind::type;
    }
    if (syntax_.functionCalls) {
        const auto next = nextNonSpace(to, limit);
        if (next && text_[*next] == u'(') {
            return Kind::function;
        }
    }
    found = false;
    return Kind::comment;
}

// ---- code, yaml and ini -------------------------------------------------------

void Scanner::code(qsizetype start, qsizetype limit) {
    const bool yaml = syntax_.mode == Syntax::Mode::yaml;
    const bool ini = syntax_.mode == Syntax::Mode::ini;
    const bool latex = language_ == CodeLanguage::latex;
    const bool lisp = language_ == CodeLanguage::lisp;
    const bool perl = language_ == CodeLanguage::perl;
    bool lineStart = true;
    bool keyDone = false;
    qsizetype i = start;

    while (i < limit) {
        const char16_t u = text_[i];
        // 1. Blanks keep the line-start flag; a line feed resets both flags.
        if (u == u'\n') {
            lineStart = true;
            keyDone = false;
            ++i;
            continue;
        }
        if (isBlank(u)) {
            ++i;
            continue;
        }
        // 2. The key of a YAML line (after a list dash).
        if (yaml && !keyDone) {
            qsizetype keyStart = i;
            bool afterDash = false;
            if (u == u'-' && i + 1 < limit && isBlank(text_[i + 1])) {
                keyStart = i + 1;
                while (keyStart < limit && isBlank(text_[keyStart])) {
                    ++keyStart;
                }
                afterDash = keyStart >= limit;
            }
            keyDone = true;
            if (!afterDash) {
                if (const auto colon = yamlKey(keyStart, limit)) {
                    lineStart = false;
                    emitToken(keyStart, *colon, Kind::attribute);
                    if (*colon >= limit) {
                        return;
                    }
                    i = *colon;
                    continue;
                }
            }
        }
        // 3. An INI section or key at the start of a line.
        if (ini && lineStart) {
            if (u == u'[') {
                const qsizetype end = lineEnd(i, limit);
                qsizetype close = -1;
                for (qsizetype p = end - 1; p > i; --p) {
                    if (text_[p] == u']') {
                        close = p;
                        break;
                    }
                }
                if (close > i) {
                    emitToken(i, close + 1, Kind::type);
                    i = close + 1;
                    lineStart = false;
                    continue;
                }
            }
            if (const auto separator = iniKey(i, limit)) {
                emitToken(i, *separator, Kind::attribute);
                i = *separator;
                lineStart = false;
                continue;
            }
        }
        // 4. Block comments.
        if (const auto end = blockComment(i, limit)) {
            i = *end;
            lineStart = false;
            continue;
        }
        // 5. Line comments.
        bool lineComment = false;
        for (const std::u16string& opener : syntax_.lineComments) {
            if (!matches(opener, i, limit)) {
                continue;
            }
            if (opener == u"#") {
                if (syntax_.hashNeedsBoundary && i != start && !isWhitespace(text_[i - 1])) {
                    break;
                }
                if (syntax_.preprocessor) {
                    break;
                }
            }
            const qsizetype end = lineEnd(i, limit);
            emitToken(i, end, Kind::comment);
            i = end;
            lineComment = true;
            break;
        }
        if (lineComment) {
            lineStart = false;
            continue;
        }
        // 6. Preprocessor directives.
        if (u == u'#' && syntax_.preprocessor && lineStart) {
            qsizetype p = i + 1;
            while (p < limit && isBlank(text_[p])) {
                ++p;
            }
            while (p < limit && isNameUnit(text_[p])) {
                ++p;
            }
            emitToken(i, p, Kind::meta);
            i = p;
            lineStart = false;
            continue;
        }
        // 7. Strings.
        bool string = false;
        for (const StringRule& rule : syntax_.strings) {
            if (matches(rule.open, i, limit)) {
                const qsizetype end = stringEnd(rule, i, limit);
                emitToken(i, end, Kind::string);
                i = end;
                string = true;
                break;
            }
        }
        if (string) {
            lineStart = false;
            continue;
        }
        // 8. Numbers, unless the digit continues a name.
        if (isDigit(u) && (i == start || !isNameUnit(text_[i - 1]))) {
            const qsizetype end = number(i, limit);
            emitToken(i, end, Kind::number);
            i = end;
            lineStart = false;
            continue;
        }
        // 9. Decorators.
        if (u == u'@' && syntax_.decorators && i + 1 < limit && startsWord(text_[i + 1])) {
            qsizetype p = i + 1;
            while (p < limit && (isNameUnit(text_[p]) || text_[p] == u'.')) {
                ++p;
            }
            emitToken(i, p, Kind::meta);
            if (p >= limit) {
                return;
            }
            i = p;
            lineStart = false;
            continue;
        }
        // 10. Variables.
        if (syntax_.variables && (u == u'$' || (perl && u == u'@'))) {
            if (i + 1 >= limit) {
                return;
            }
            const char16_t next = text_[i + 1];
            qsizetype p = i + 1;
            if (next == u'(' || next == u'{') {
                const char16_t close = next == u'(' ? u')' : u'}';
                p = i + 2;
                while (p < limit && text_[p] != u'\n') {
                    if (text_[p++] == close) {
                        break;
                    }
                }
            } else {
                while (p < limit && isNameUnit(text_[p])) {
                    ++p;
                }
            }
            if (p > i + 1) {
                emitToken(i, p, Kind::meta);
                i = p;
            } else {
                ++i;
            }
            lineStart = false;
            continue;
        }
        // 11. LaTeX commands.
        if (latex && u == u'\\') {
            if (i + 1 >= limit) {
                ++i;
                lineStart = false;
                continue;
            }
            qsizetype p = i + 1;
            while (p < limit && isLetter(text_[p])) {
                ++p;
            }
            p = std::max(p, i + 2);
            emitToken(i, p, Kind::keyword);
            i = p;
            lineStart = false;
            continue;
        }
        // 12. Words.
        if (startsWord(u)) {
            qsizetype p = i + 1;
            while (p < limit && (isNameUnit(text_[p]) || (lisp && text_[p] == u'-'))) {
                ++p;
            }
            bool found = false;
            const CodeTokenKind kind = classify(i, p, limit, found);
            if (found) {
                emitToken(i, p, kind);
            }
            i = p;
            lineStart = false;
            continue;
        }
        // 13. Punctuation, operators and the rest.
        ++i;
        lineStart = false;
    }
}

// ---- markup -------------------------------------------------------------------

void Scanner::markup(qsizetype start, qsizetype limit) {
    qsizetype i = start;
    while (i < limit) {
        const char16_t u = text_[i];
        if (matches(u"<!--", i, limit)) {
            const auto close = find(u"-->", i + 4, limit);
            const qsizetype end = close ? *close + 3 : limit;
            emitToken(i, end, Kind::comment);
            i = end;
            continue;
        }
        if (matches(u"<![CDATA[", i, limit)) {
            const auto close = find(u"]]>", i + 9, limit);
            const qsizetype end = close ? *close + 3 : limit;
            emitToken(i, end, Kind::string);
            i = end;
            continue;
        }
        if (u == u'&') {
            qsizetype p = i + 1;
            while (p < limit && p - i <= 11 && (isNameUnit(text_[p]) || text_[p] == u'#')) {
                ++p;
            }
            if (p < limit && text_[p] == u';') {
                emitToken(i, p + 1, Kind::meta);
                i = p + 1;
            } else {
                ++i;
            }
            continue;
        }
        if (u != u'<' || i + 1 >= limit) {
            ++i;
            continue;
        }
        const char16_t after = text_[i + 1];
        qsizetype nameStart;
        bool closing = false;
        if (isLetter(after)) {
            nameStart = i + 1;
        } else if (after == u'/' || after == u'!' || after == u'?') {
            nameStart = i + 2;
            closing = after == u'/';
        } else {
            ++i;
            continue;
        }
        qsizetype p = nameStart;
        while (p < limit &&
               (isNameUnit(text_[p]) || text_[p] == u'-' || text_[p] == u'.' || text_[p] == u':')) {
            ++p;
        }
        emitToken(i, p, Kind::tag);
        const QString name = QStringView(word(nameStart, p)).toString().toLower();

        // The rest of the tag: attributes, quoted values, "/" and ">".
        QString attribute;
        std::optional<QString> lang;
        while (p < limit) {
            const char16_t c = text_[p];
            if (c == u'"' || c == u'\'') {
                qsizetype q = p + 1;
                while (q < limit && text_[q] != c) {
                    ++q;
                }
                const qsizetype end = q < limit ? q + 1 : limit;
                emitToken(p, end, Kind::string);
                if (attribute == u"lang") {
                    lang = QStringView(word(p + 1, std::min(q, limit))).toString();
                }
                p = end;
            } else if (c == u'>') {
                emitToken(p, p + 1, Kind::tag);
                ++p;
                break;
            } else if (c == u'/') {
                emitToken(p, p + 1, Kind::tag);
                ++p;
            } else if (isLetter(c) || c >= 128 || c == u'_' || c == u'@' || c == u':') {
                qsizetype q = p + 1;
                while (q < limit && (isNameUnit(text_[q]) || text_[q] == u'-' || text_[q] == u'.' ||
                                     text_[q] == u':' || text_[q] == u'@')) {
                    ++q;
                }
                emitToken(p, q, Kind::attribute);
                attribute = QStringView(word(p, q)).toString().toLower();
                p = q;
            } else {
                ++p;
            }
        }
        i = p;
        if (closing || (name != u"script" && name != u"style")) {
            continue;
        }
        // The element's content goes to the scanner of its language. Its end tag is found in one
        // pass, in any letter case: looking for each spelling in turn would read the rest of the
        // text again for every element closed in the other one.
        const qsizetype contentEnd =
            endTag(std::u16string_view(reinterpret_cast<const char16_t*>(name.utf16()),
                                       std::size_t(name.size())),
                   p, limit)
                .value_or(limit);
        const CodeLanguage language = name == u"style"                    ? CodeLanguage::css
                                      : (lang && lang->startsWith(u"ts")) ? CodeLanguage::typescript
                                                                          : CodeLanguage::javascript;
        nested(language, p, contentEnd);
        i = contentEnd;
    }
}

std::optional<qsizetype> Scanner::endTag(std::u16string_view name, qsizetype from, qsizetype limit) const {
    for (auto open = find(u"</", from, limit); open; open = find(u"</", *open + 2, limit)) {
        const qsizetype nameStart = *open + 2;
        if (nameStart + qsizetype(name.size()) > limit) {
            return std::nullopt;
        }
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            same = asciiLower(text_[nameStart + qsizetype(k)]) == name[k];
        }
        if (same) {
            return *open;
        }
    }
    return std::nullopt;
}

// ---- json -----------------------------------------------------------------------

void Scanner::json(qsizetype start, qsizetype limit) {
    qsizetype i = start;
    while (i < limit) {
        if (const auto end = blockComment(i, limit)) {
            i = *end;
            continue;
        }
        bool comment = false;
        for (const std::u16string& opener : syntax_.lineComments) {
            if (matches(opener, i, limit)) {
                const qsizetype end = lineEnd(i, limit);
                emitToken(i, end, Kind::comment);
                i = end;
                comment = true;
                break;
            }
        }
        if (comment) {
            continue;
        }
        const char16_t u = text_[i];
        if (u == u'"' || u == u'\'') {
            qsizetype q = i + 1;
            bool ended = false;
            while (q < limit) {
                const char16_t c = text_[q];
                if (c == u'\\') {
                    q += 2;
                    continue;
                }
                if (c == u) {
                    ++q;
                    ended = true;
                    break;
                }
                if (c == u'\n') {
                    ended = true;
                    break;
                }
                ++q;
            }
            q = std::min(q, limit);
            CodeTokenKind kind = Kind::string;
            if (ended) {
                qsizetype look = q;
                while (look < limit &&
                       (text_[look] == u' ' || text_[look] == u'\t' || text_[look] == u'\r')) {
                    ++look;
                }
                if (look < limit && text_[look] == u':') {
                    kind = Kind::attribute;
                }
            }
            emitToken(i, q, kind);
            i = q;
            continue;
        }
        if (isDigit(u) || (u == u'-' && i + 1 < limit && isDigit(text_[i + 1]))) {
            const qsizetype end = number(i, limit);
            emitToken(i, end, Kind::number);
            i = end;
            continue;
        }
        if (isLetter(u)) {
            qsizetype p = i + 1;
            while (p < limit && isNameUnit(text_[p])) {
                ++p;
            }
            if (syntax_.keywords.contains(word(i, p))) {
                emitToken(i, p, Kind::keyword);
            }
            i = p;
            continue;
        }
        ++i;
    }
}

// ---- css ------------------------------------------------------------------------

void Scanner::css(qsizetype start, qsizetype limit) {
    int depth = 0;
    qsizetype i = start;
    while (i < limit) {
        if (const auto end = blockComment(i, limit)) {
            i = *end;
            continue;
        }
        bool comment = false;
        for (const std::u16string& opener : syntax_.lineComments) {
            if (matches(opener, i, limit)) {
                if (i != start && text_[i - 1] == u':') {
                    break; // a://b
                }
                const qsizetype end = lineEnd(i, limit);
                emitToken(i, end, Kind::comment);
                i = end;
                comment = true;
                break;
            }
        }
        if (comment) {
            continue;
        }
        bool string = false;
        for (const StringRule& rule : syntax_.strings) {
            if (matches(rule.open, i, limit)) {
                const qsizetype end = stringEnd(rule, i, limit);
                emitToken(i, end, Kind::string);
                i = end;
                string = true;
                break;
            }
        }
        if (string) {
            continue;
        }
        const char16_t u = text_[i];
        if (u == u'@' && i + 1 < limit && isLetter(text_[i + 1])) {
            qsizetype p = i + 1;
            while (p < limit && (isNameUnit(text_[p]) || text_[p] == u'-')) {
                ++p;
            }
            emitToken(i, p, Kind::keyword);
            i = p;
            continue;
        }
        if (u == u'{') {
            ++depth;
            ++i;
            continue;
        }
        if (u == u'}') {
            depth = std::max(0, depth - 1);
            ++i;
            continue;
        }
        if (u == u'$' && syntax_.variables) {
            qsizetype p = i + 1;
            while (p < limit && (isNameUnit(text_[p]) || text_[p] == u'-')) {
                ++p;
            }
            emitToken(i, p, Kind::meta);
            i = p;
            continue;
        }
        if (u == u'#' && depth > 0) {
            qsizetype p = i + 1;
            while (p < limit && isNameUnit(text_[p])) {
                ++p;
            }
            emitToken(i, p, Kind::number);
            i = p;
            continue;
        }
        if (isDigit(u) || (u == u'.' && i + 1 < limit && isDigit(text_[i + 1]))) {
            qsizetype p = i + 1;
            while (p < limit && (isNameUnit(text_[p]) || text_[p] == u'.' || text_[p] == u'%')) {
                ++p;
            }
            emitToken(i, p, Kind::number);
            i = p;
            continue;
        }
        const bool nameStart =
            isLetter(u) || u >= 128 || u == u'-' || u == u'_' || u == u'.' || (u == u'#' && depth == 0);
        if (!nameStart) {
            ++i;
            continue;
        }
        // The first unit belongs to the name even when it is "." or "#", so the scan always moves.
        qsizetype p = i + 1;
        while (p < limit && (isNameUnit(text_[p]) || text_[p] == u'-')) {
            ++p;
        }
        const auto after = nextNonSpace(p, limit);
        const char16_t next = after ? text_[*after] : 0;
        const bool selectorType = u == u'.' || u == u'#';
        if (depth == 0) {
            emitToken(i, p, selectorType ? Kind::type : Kind::tag);
        } else if (next == u':' && u != u'.') {
            emitToken(i, p, Kind::attribute);
        } else if (next == u'{') {
            emitToken(i, p, selectorType ? Kind::type : Kind::tag);
        } else if (syntax_.keywords.contains(word(i, p))) {
            emitToken(i, p, Kind::keyword);
        } else if (next == u'(') {
            emitToken(i, p, Kind::function);
        }
        i = p;
    }
}

// ---- markdown -------------------------------------------------------------------

void Scanner::markdown(qsizetype start, qsizetype limit) {
    qsizetype s = start;
    while (s < limit) {
        const qsizetype e = lineEnd(s, limit);
        const qsizetype next = e < limit ? e + 1 : limit;
        qsizetype p = s;
        while (p < e && isBlank(text_[p])) {
            ++p;
        }
        if (p == e) {
            s = next;
            continue;
        }
        const std::u16string_view fence = matches(u"```", p, e)   ? u"```"
                                          : matches(u"~~~", p, e) ? u"~~~"
                                                                  : u"";
        if (!fence.empty()) {
            emitToken(s, e, Kind::meta);
            QString info = QStringView(word(p + 3, e)).toString();
            while (!info.isEmpty() && (info.front() == u' ' || info.front() == u'\t')) {
                info.remove(0, 1);
            }
            while (!info.isEmpty() && (info.back() == u' ' || info.back() == u'\t')) {
                info.chop(1);
            }
            const qsizetype contentStart = next;
            qsizetype closeStart = -1;
            qsizetype closeEnd = limit;
            for (qsizetype q = contentStart; q < limit;) {
                const qsizetype qEnd = lineEnd(q, limit);
                qsizetype r = q;
                while (r < qEnd && isBlank(text_[r])) {
                    ++r;
                }
                if (matches(fence, r, qEnd)) {
                    closeStart = q;
                    closeEnd = qEnd;
                    break;
                }
                q = qEnd < limit ? qEnd + 1 : limit;
            }
            const qsizetype contentEnd = closeStart >= 0 ? closeStart : limit;
            if (const auto language = fenceLanguage(info.toLower())) {
                nested(*language, contentStart, contentEnd);
            } else {
                emitToken(contentStart, contentEnd, Kind::string);
            }
            if (closeStart < 0) {
                return;
            }
            emitToken(closeStart, closeEnd, Kind::meta);
            s = closeEnd < limit ? closeEnd + 1 : limit;
            continue;
        }
        const char16_t u = text_[p];
        if (u == u'>') {
            emitToken(p, e, Kind::comment);
            s = next;
            continue;
        }
        if (u == u'#') {
            qsizetype hashes = p;
            while (hashes < e && text_[hashes] == u'#') {
                ++hashes;
            }
            const qsizetype count = hashes - p;
            if (count <= 6 && (hashes == e || isBlank(text_[hashes]))) {
                emitToken(p, e, Kind::heading);
                s = next;
                continue;
            }
        }
        if ((u == u'*' || u == u'+' || u == u'-') && p + 1 < e && isBlank(text_[p + 1])) {
            emitToken(p, p + 1, Kind::keyword);
        }
        inlineMarkdown(p, e);
        s = next;
    }
}

void Scanner::inlineMarkdown(qsizetype start, qsizetype limit) {
    // What the searches ahead found is kept for the rest of the line: a line of "[" or "[](" would
    // otherwise search the remaining line again at every position. A search for a unit from `from`
    // that found `at` (or nothing) answers every later search from a position up to `at`.
    struct Search {
        qsizetype from = -1;
        std::optional<qsizetype> at;
    };
    const auto firstAfter = [&](char16_t unit, qsizetype from, Search& search) {
        if (search.from < 0 || from < search.from || (search.at && from > *search.at)) {
            search.from = from;
            search.at = find(std::u16string_view(&unit, 1), from, limit);
        }
        return search.at;
    };
    Search bracket;
    Search paren;
    std::array<qsizetype, 2> pairMissingFrom{limit, limit}; // no "**" / "__" at or after this

    qsizetype i = start;
    while (i < limit) {
        const char16_t u = text_[i];
        if (u == u'`') {
            if (const auto close = find(u"`", i + 1, limit)) {
                emitToken(i, *close + 1, Kind::string);
                i = *close + 1;
                continue;
            }
            ++i;
            continue;
        }
        if ((u == u'*' || u == u'_') && i + 1 < limit && text_[i + 1] == u) {
            const int slot = u == u'*' ? 0 : 1;
            const std::u16string_view pair = u == u'*' ? u"**" : u"__";
            if (i + 2 < pairMissingFrom[slot]) {
                if (const auto close = find(pair, i + 2, limit)) {
                    emitToken(i, *close + 2, Kind::keyword);
                    i = *close + 2;
                    continue;
                }
                pairMissingFrom[slot] = i + 2;
            }
            ++i;
            continue;
        }
        if (u == u'[') {
            const auto close = firstAfter(u']', i + 1, bracket);
            if (close && *close + 1 < limit && text_[*close + 1] == u'(') {
                if (const auto end = firstAfter(u')', *close + 2, paren)) {
                    emitToken(i, *close + 1, Kind::attribute);
                    emitToken(*close + 1, *end + 1, Kind::meta);
                    i = *end + 1;
                    continue;
                }
            }
            ++i;
            continue;
        }
        ++i;
    }
}

// ---- diff -------------------------------------------------------------------------

void Scanner::diff(qsizetype start, qsizetype limit) {
    static constexpr std::array<std::u16string_view, 9> headers{u"+++",        u"---",      u"diff ",
                                                                u"index ",     u"new file", u"deleted file",
                                                                u"similarity", u"rename ",  u"Binary"};
    qsizetype s = start;
    while (s < limit) {
        const qsizetype e = lineEnd(s, limit);
        const std::u16string_view head = word(s, std::min(e, s + 12));
        if (std::any_of(headers.begin(), headers.end(),
                        [&](std::u16string_view h) { return head.starts_with(h); })) {
            emitToken(s, e, Kind::keyword);
        } else if (head.starts_with(u"@@")) {
            emitToken(s, e, Kind::meta);
        } else if (head.starts_with(u"+")) {
            emitToken(s, e, Kind::addition);
        } else if (head.starts_with(u"-")) {
            emitToken(s, e, Kind::deletion);
        }
        s = e < limit ? e + 1 : limit;
    }
}

// ---- fences -----------------------------------------------------------------------

std::optional<CodeLanguage> Scanner::fenceLanguage(QStringView info) {
    QStringView piece;
    qsizetype begin = 0;
    for (qsizetype p = 0; p <= info.size(); ++p) {
        if (p == info.size() || info[p] == u' ' || info[p] == u'{' || info[p] == u',') {
            if (p > begin) {
                piece = info.mid(begin, p - begin);
                break;
            }
            begin = p + 1;
        }
    }
    if (piece.isEmpty()) {
        return std::nullopt;
    }
    static const QHash<QString, CodeLanguage> aliases = [] {
        const std::pair<const char*, CodeLanguage::Case> entries[] = {
            {"js", CodeLanguage::javascript},
            {"jsx", CodeLanguage::javascript},
            {"ts", CodeLanguage::typescript},
            {"tsx", CodeLanguage::typescript},
            {"sh", CodeLanguage::shell},
            {"bash", CodeLanguage::shell},
            {"zsh", CodeLanguage::shell},
            {"console", CodeLanguage::shell},
            {"shell", CodeLanguage::shell},
            {"py", CodeLanguage::python},
            {"rb", CodeLanguage::ruby},
            {"yml", CodeLanguage::yaml},
            {"objc", CodeLanguage::objectiveC},
            {"c++", CodeLanguage::cpp},
            {"cs", CodeLanguage::csharp},
            {"kt", CodeLanguage::kotlin},
            {"rs", CodeLanguage::rust},
            {"golang", CodeLanguage::go},
            {"ps1", CodeLanguage::powershell},
            {"md", CodeLanguage::markdown},
            {"html", CodeLanguage::html},
            {"xml", CodeLanguage::xml},
            {"json", CodeLanguage::json},
            {"jsonc", CodeLanguage::json},
            {"diff", CodeLanguage::diff},
            {"patch", CodeLanguage::diff},
            {"dockerfile", CodeLanguage::dockerfile},
        };
        QHash<QString, CodeLanguage> map;
        for (const auto& [word, language] : entries) {
            map.insert(QString::fromLatin1(word), language);
        }
        return map;
    }();
    const QString word = piece.toString();
    if (const auto found = aliases.constFind(word); found != aliases.constEnd()) {
        return *found;
    }
    if (const auto raw = CodeLanguage::fromRaw(word)) {
        return raw;
    }
    return CodeLanguage::detect(QStringLiteral("x.") + word);
}

} // namespace vl
