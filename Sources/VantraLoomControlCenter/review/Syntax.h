#pragma once

#include "review/CodeLanguage.h"
#include "review/Words.h"

#include <string>
#include <utility>
#include <vector>

namespace vl {

// One kind of string literal.
struct StringRule {
    std::u16string open;
    std::u16string close;
    bool multiline = false;
    bool escapes = false;
};

// The scanning rules of one language.
struct Syntax {
    enum class Mode { code, markup, json, yaml, ini, css, markdown, diff };

    Mode mode = Mode::code;
    std::vector<std::u16string> lineComments;
    std::vector<std::pair<std::u16string, std::u16string>> blockComments;
    std::vector<StringRule> strings;
    WordSet keywords;
    WordSet types;
    bool capitalizedTypes = false;
    bool caseInsensitive = false;
    bool hashNeedsBoundary = false;
    bool decorators = false;
    bool preprocessor = false;
    bool variables = false;
    bool functionCalls = false;

    // The rules of a language; built once, shared and immutable.
    static const Syntax& rules(CodeLanguage language);
};

} // namespace vl
