#include "review/Syntax.h"

#include <array>

namespace vl {

namespace {

enum Flag : unsigned {
    capitalizedTypes = 1 << 0,
    caseInsensitive = 1 << 1,
    hashNeedsBoundary = 1 << 2,
    decorators = 1 << 3,
    preprocessor = 1 << 4,
    variables = 1 << 5,
    functionCalls = 1 << 6,
};

constexpr unsigned M = 1; // multiline
constexpr unsigned E = 2; // escapes

StringRule rule(std::u16string open, std::u16string close, unsigned marks = 0) {
    return StringRule{std::move(open), std::move(close), (marks & M) != 0, (marks & E) != 0};
}

Syntax make(Syntax::Mode mode, std::vector<std::u16string> lineComments,
            std::vector<std::pair<std::u16string, std::u16string>> blockComments,
            std::vector<StringRule> strings, WordSet keywords, WordSet types, unsigned flags) {
    Syntax syntax;
    syntax.mode = mode;
    syntax.lineComments = std::move(lineComments);
    syntax.blockComments = std::move(blockComments);
    syntax.strings = std::move(strings);
    syntax.keywords = std::move(keywords);
    syntax.types = std::move(types);
    syntax.capitalizedTypes = flags & capitalizedTypes;
    syntax.caseInsensitive = flags & caseInsensitive;
    syntax.hashNeedsBoundary = flags & hashNeedsBoundary;
    syntax.decorators = flags & decorators;
    syntax.preprocessor = flags & preprocessor;
    syntax.variables = flags & variables;
    syntax.functionCalls = flags & functionCalls;
    return syntax;
}

Syntax build(CodeLanguage language) {
    using Mode = Syntax::Mode;
    const std::pair<std::u16string, std::u16string> slashStar{u"/*", u"*/"};
    const StringRule dq = rule(u"\"", u"\"", E);
    const StringRule sq = rule(u"'", u"'", E);
    const StringRule tripleDq = rule(u"\"\"\"", u"\"\"\"", M | E);
    const StringRule tripleSq = rule(u"'''", u"'''", M | E);
    const StringRule rawCpp = rule(u"R\"(", u")\"", M);
    const unsigned cLike = capitalizedTypes | preprocessor | functionCalls;
    const unsigned jvm = capitalizedTypes | decorators | preprocessor | functionCalls;
    const WordSet none;
    const auto iniWords = [] { return Words::set(u"true false yes no on off null"); };

    switch (language) {
    case CodeLanguage::c:
        return make(Mode::code, {u"//"}, {slashStar}, {dq, sq}, Words::c(), Words::cTypes(), cLike);
    case CodeLanguage::cpp:
        return make(Mode::code, {u"//"}, {slashStar}, {rawCpp, dq, sq}, WordSet{&Words::c(), &Words::cpp()},
                    Words::cTypes(), cLike);
    case CodeLanguage::objectiveC:
        return make(Mode::code, {u"//"}, {slashStar}, {dq, sq}, WordSet{&Words::c(), &Words::objectiveC()},
                    Words::cTypes(), cLike | decorators);
    case CodeLanguage::csharp:
        return make(Mode::code, {u"//"}, {slashStar},
                    {rule(u"@\"", u"\"", M), rule(u"$\"", u"\"", E), dq, sq}, Words::csharp(), none, cLike);
    case CodeLanguage::java:
        return make(Mode::code, {u"//"}, {slashStar}, {tripleDq, dq, sq}, Words::java(), none, jvm);
    case CodeLanguage::kotlin:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"\"\"\"", u"\"\"\"", M), dq, sq},
                    Words::kotlin(), none, jvm);
    case CodeLanguage::scala:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"\"\"\"", u"\"\"\"", M), dq, sq}, Words::scala(),
                    none, jvm);
    case CodeLanguage::groovy:
        return make(Mode::code, {u"//"}, {slashStar}, {tripleSq, tripleDq, dq, sq},
                    WordSet{&Words::java(), &Words::groovy()}, none, jvm);
    case CodeLanguage::swift:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"#\"", u"\"#", E), tripleDq, dq, sq},
                    Words::swift(), none, capitalizedTypes | decorators | functionCalls);
    case CodeLanguage::go:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"`", u"`", M), dq, sq}, Words::go(), none,
                    cLike);
    case CodeLanguage::rust:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"r#\"", u"\"#", M), dq}, Words::rust(), none,
                    cLike);
    case CodeLanguage::javascript:
    case CodeLanguage::typescript:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"`", u"`", M | E), dq, sq}, Words::javascript(),
                    none, jvm);
    case CodeLanguage::dart:
        return make(Mode::code, {u"//"}, {slashStar}, {tripleSq, tripleDq, dq, sq}, Words::dart(), none, jvm);
    case CodeLanguage::php:
        return make(Mode::code, {u"//", u"#"}, {slashStar}, {dq, sq}, Words::php(), none,
                    capitalizedTypes | caseInsensitive | variables | functionCalls);
    case CodeLanguage::zig:
        return make(Mode::code, {u"//"}, {slashStar}, {rule(u"\\\\", u"\n", E), dq, sq}, Words::zig(), none,
                    cLike);
    case CodeLanguage::solidity:
        return make(Mode::code, {u"//"}, {slashStar}, {dq, sq}, Words::solidity(), none, cLike);
    case CodeLanguage::shader:
        return make(Mode::code, {u"//"}, {slashStar}, {rawCpp, dq, sq}, WordSet{&Words::c(), &Words::cpp()},
                    Words::cTypes(), cLike);
    case CodeLanguage::protobuf:
        return make(Mode::code, {u"//"}, {slashStar}, {dq, sq}, Words::protobuf(), none, cLike);
    case CodeLanguage::graphql:
        return make(Mode::code, {u"#"}, {}, {tripleDq, dq}, Words::graphql(), none,
                    capitalizedTypes | functionCalls);
    case CodeLanguage::python:
        return make(Mode::code, {u"#"}, {}, {tripleDq, tripleSq, dq, sq}, Words::python(),
                    Words::pythonTypes(), capitalizedTypes | decorators | functionCalls);
    case CodeLanguage::ruby:
        return make(Mode::code, {u"#"}, {{u"=begin", u"=end"}}, {dq, sq, rule(u"`", u"`", E)}, Words::ruby(),
                    none, capitalizedTypes | variables | functionCalls);
    case CodeLanguage::shell:
        return make(Mode::code, {u"#"}, {},
                    {rule(u"\"", u"\"", M | E), rule(u"'", u"'", M), rule(u"`", u"`", E)}, Words::shell(),
                    none, hashNeedsBoundary | variables | functionCalls);
    case CodeLanguage::powershell:
        return make(Mode::code, {u"#"}, {{u"<#", u"#>"}}, {dq, rule(u"'", u"'")}, Words::powershell(), none,
                    caseInsensitive | hashNeedsBoundary | variables | functionCalls);
    case CodeLanguage::perl:
        return make(Mode::code, {u"#"}, {}, {dq, sq}, Words::perl(), none,
                    hashNeedsBoundary | variables | functionCalls);
    case CodeLanguage::r:
        return make(Mode::code, {u"#"}, {}, {dq, sq}, Words::r(), none, functionCalls);
    case CodeLanguage::elixir:
        return make(Mode::code, {u"#"}, {}, {tripleDq, dq, sq}, Words::elixir(), none,
                    capitalizedTypes | decorators | functionCalls);
    case CodeLanguage::julia:
        return make(Mode::code, {u"#"}, {{u"#=", u"=#"}}, {tripleDq, dq}, Words::julia(), none,
                    capitalizedTypes | decorators | functionCalls);
    case CodeLanguage::yaml:
        return make(Mode::yaml, {u"#"}, {}, {dq, rule(u"'", u"'")}, Words::yaml(), none, hashNeedsBoundary);
    case CodeLanguage::toml:
    case CodeLanguage::ini:
        return make(Mode::ini, {u"#", u";"}, {}, {tripleDq, tripleSq, dq, rule(u"'", u"'")}, iniWords(), none,
                    0);
    case CodeLanguage::dockerfile:
        return make(Mode::code, {u"#"}, {}, {dq, rule(u"'", u"'")}, Words::dockerfile(), none,
                    caseInsensitive | hashNeedsBoundary | variables);
    case CodeLanguage::makefile:
        return make(Mode::code, {u"#"}, {}, {dq, sq}, Words::makefile(), none, hashNeedsBoundary | variables);
    case CodeLanguage::cmake:
        return make(Mode::code, {u"#"}, {}, {dq}, Words::cmake(), none,
                    caseInsensitive | variables | functionCalls);
    case CodeLanguage::terraform:
        return make(Mode::code, {u"#", u"//"}, {slashStar}, {dq}, Words::terraform(), none,
                    variables | functionCalls);
    case CodeLanguage::nix:
        return make(Mode::code, {u"#"}, {slashStar}, {rule(u"''", u"''", M), dq}, Words::nix(), none,
                    functionCalls);
    case CodeLanguage::sql:
        return make(Mode::code, {u"--", u"#"}, {slashStar}, {sq, dq, rule(u"`", u"`", E)}, Words::sql(),
                    Words::sqlTypes(), caseInsensitive | hashNeedsBoundary | functionCalls);
    case CodeLanguage::lua:
        return make(Mode::code, {u"--"}, {{u"--[[", u"]]"}}, {rule(u"[[", u"]]", M), dq, sq}, Words::lua(),
                    none, functionCalls);
    case CodeLanguage::haskell:
        return make(Mode::code, {u"--"}, {{u"{-", u"-}"}}, {dq}, Words::haskell(), none,
                    capitalizedTypes | functionCalls);
    case CodeLanguage::erlang:
        return make(Mode::code, {u"%"}, {}, {dq}, Words::erlang(), none, capitalizedTypes | functionCalls);
    case CodeLanguage::latex:
        return make(Mode::code, {u"%"}, {}, {}, none, none, variables);
    case CodeLanguage::lisp:
        return make(Mode::code, {u";"}, {{u"#|", u"|#"}}, {rule(u"\"", u"\"", M | E)}, Words::lisp(), none,
                    0);
    case CodeLanguage::html:
    case CodeLanguage::xml:
    case CodeLanguage::vue:
        return make(Mode::markup, {}, {}, {}, none, none, 0);
    case CodeLanguage::css:
        return make(Mode::css, {}, {slashStar}, {dq, sq}, Words::css(), none, 0);
    case CodeLanguage::scss:
        return make(Mode::css, {u"//"}, {slashStar}, {dq, sq}, Words::css(), none, variables);
    case CodeLanguage::json:
        return make(Mode::json, {u"//"}, {slashStar}, {}, Words::set(u"true false null NaN Infinity"), none,
                    0);
    case CodeLanguage::markdown:
        return make(Mode::markdown, {}, {}, {}, none, none, 0);
    case CodeLanguage::diff:
        return make(Mode::diff, {}, {}, {}, none, none, 0);
    }
    return Syntax{};
}

} // namespace

const Syntax& Syntax::rules(CodeLanguage language) {
    static const std::array<Syntax, CodeLanguage::count> table = [] {
        std::array<Syntax, CodeLanguage::count> all;
        for (CodeLanguage language : CodeLanguage::allCases()) {
            all[language.value()] = build(language);
        }
        return all;
    }();
    return table[language.value()];
}

} // namespace vl
