#include "Support/Printers.h"
#include "platform/Theme.h"
#include "review/CodeHighlighter.h"

#include <gtest/gtest.h>

using vl::CodeHighlighter;
using vl::CodeLanguage;
using vl::CodeToken;
using vl::CodeTokenKind;

namespace {

using K = CodeTokenKind;

// Each token as the text it covers and its kind, in emission order.
using Spans = std::vector<std::pair<QString, K>>;

Spans spans(const QString& text, CodeLanguage language) {
    Spans result;
    for (const CodeToken& token : CodeHighlighter::tokens(text, language)) {
        result.emplace_back(text.mid(token.location, token.length), token.kind);
    }
    return result;
}

const char* kindName(K kind) {
    static const char* names[] = {"comment",   "string", "number", "keyword", "type",     "function",
                                  "attribute", "tag",    "meta",   "heading", "addition", "deletion"};
    return names[int(kind)];
}

std::string describe(const Spans& list) {
    std::string out;
    for (const auto& [text, kind] : list) {
        out += "[" + text.toStdString() + "|" + kindName(kind) + "] ";
    }
    return out;
}

struct Case {
    const char* name;
    CodeLanguage::Case language;
    QString text;
    Spans expected;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const Spans actual = spans(c.text, c.language);
        EXPECT_EQ(describe(actual), describe(c.expected)) << c.name;
    }
}

} // namespace

TEST(CodeHighlighter, NothingToColour) {
    EXPECT_TRUE(CodeHighlighter::tokens(QString(), CodeLanguage::cpp).empty());
    for (CodeLanguage language : CodeLanguage::allCases()) {
        EXPECT_TRUE(CodeHighlighter::tokens(QStringLiteral("  \n\t\n \r\n"), language).empty())
            << language.rawValue().toStdString();
    }
}

TEST(CodeHighlighter, CodeScanner) {
    using L = CodeLanguage;
    check({
        {"include", L::c, "#include <stdio.h>", {{"#include", K::meta}}},
        {"indented define", L::c, "  #define X 1", {{"#define", K::meta}, {"X", K::type}, {"1", K::number}}},
        {"hash mid-line", L::c, "a # b", {}},
        {"c words",
         L::c,
         "NULL size_t MyType printf (x) x1",
         {{"NULL", K::keyword}, {"size_t", K::type}, {"MyType", K::type}, {"printf", K::function}}},
        {"c comments and strings",
         L::c,
         "/* a */ \"s\\\"t\" 'c' // end",
         {{"/* a */", K::comment}, {"\"s\\\"t\"", K::string}, {"'c'", K::string}, {"// end", K::comment}}},
        {"numbers",
         L::c,
         "0x1F 1_000 3.14f 1e-9 2E+3 1-2",
         {{"0x1F", K::number},
          {"1_000", K::number},
          {"3.14f", K::number},
          {"1e-9", K::number},
          {"2E+3", K::number},
          {"1", K::number},
          {"2", K::number}}},
        {"raw string", L::cpp, "R\"(a\nb)\" x", {{"R\"(a\nb)\"", K::string}}},
        {"shell",
         L::shell,
         "echo $HOME # note",
         {{"echo", K::keyword}, {"$HOME", K::meta}, {"# note", K::comment}}},
        {"shell hash in word", L::shell, "echo a#b", {{"echo", K::keyword}}},
        {"shell braces", L::shell, "${#list[@]}", {{"${#list[@]}", K::meta}}},
        {"shell trailing sigil", L::shell, "echo $", {{"echo", K::keyword}}},
        {"python",
         L::python,
         "@property\ndef f():\n    \"\"\"a\nb\"\"\"\n    return True, str(x)",
         {{"@property", K::meta},
          {"def", K::keyword},
          {"f", K::function},
          {"\"\"\"a\nb\"\"\"", K::string},
          {"return", K::keyword},
          {"True", K::keyword},
          {"str", K::type}}},
        {"template string",
         L::javascript,
         "`a\nb` 'c\nd'",
         {{"`a\nb`", K::string}, {"'c", K::string}, {"'", K::string}}},
        {"sql",
         L::sql,
         "SELECT COUNT(x) FROM t -- note",
         {{"SELECT", K::keyword}, {"COUNT", K::function}, {"FROM", K::keyword}, {"-- note", K::comment}}},
        {"yaml dash", L::yaml, "- name: x", {{"name", K::attribute}}},
        {"yaml time", L::yaml, "time: 12:30", {{"time", K::attribute}, {"12", K::number}, {"30", K::number}}},
        {"yaml quoted key", L::yaml, "\"k\": 1", {{"\"k\"", K::string}, {"1", K::number}}},
        {"yaml on", L::yaml, "on: true", {{"on", K::attribute}, {"true", K::keyword}}},
        {"yaml no key", L::yaml, "key:value", {}},
        {"ini section", L::ini, "[section] ; c", {{"[section]", K::type}, {"; c", K::comment}}},
        {"ini key", L::ini, "key = value", {{"key ", K::attribute}}},
        {"ini bool", L::toml, "a = true", {{"a ", K::attribute}, {"true", K::keyword}}},
        {"php case-insensitive",
         L::php,
         "ECHO $x; Foo::bar()",
         {{"ECHO", K::keyword}, {"$x", K::meta}, {"Foo", K::type}, {"bar", K::function}}},
        {"perl array", L::perl, "my @list", {{"my", K::keyword}, {"@list", K::meta}}},
        {"latex",
         L::latex,
         "\\section{A} \\\\ \\{ % c",
         {{"\\section", K::keyword}, {"\\\\", K::keyword}, {"\\{", K::keyword}, {"% c", K::comment}}},
        {"lisp dash", L::lisp, "(defn- f)", {{"defn-", K::keyword}}},
        {"decorator at end", L::java, "@Override", {{"@Override", K::meta}}},
        {"makefile variable", L::makefile, "a: $(CC) ${B}", {{"$(CC)", K::meta}, {"${B}", K::meta}}},
        {"lua block comment", L::lua, "--[[ a ]] x", {{"--[[ a ]]", K::comment}}},
    });
}

TEST(CodeHighlighter, MarkupJsonCssScanners) {
    using L = CodeLanguage;
    check({
        {"json",
         L::json,
         "{\"a\": \"b\", \"n\": -1.5e+3, \"t\": true, \"u\": True}",
         {{"\"a\"", K::attribute},
          {"\"b\"", K::string},
          {"\"n\"", K::attribute},
          {"-1.5e+3", K::number},
          {"\"t\"", K::attribute},
          {"true", K::keyword},
          {"\"u\"", K::attribute}}},
        {"html entities", L::html, "&amp; &nbsp x", {{"&amp;", K::meta}}},
        {"html tag",
         L::html,
         "<a href=\"x\">t</a><!-- c -->",
         {{"<a", K::tag},
          {"href", K::attribute},
          {"\"x\"", K::string},
          {">", K::tag},
          {"</a", K::tag},
          {">", K::tag},
          {"<!-- c -->", K::comment}}},
        {"script ts",
         L::html,
         "<script lang=\"ts\">let x: number</script>",
         {{"<script", K::tag},
          {"lang", K::attribute},
          {"\"ts\"", K::string},
          {">", K::tag},
          {"let", K::keyword},
          {"number", K::keyword},
          {"</script", K::tag},
          {">", K::tag}}},
        {"style",
         L::html,
         "<style>a{color:red}</style>",
         {{"<style", K::tag},
          {">", K::tag},
          {"a", K::tag},
          {"color", K::attribute},
          {"</style", K::tag},
          {">", K::tag}}},
        // An end tag in any letter case ends the element; the markup after it is markup again.
        {"script closed in capitals",
         L::html,
         "<script>var a</SCRIPT><b>var</b><script>let</Script>",
         {{"<script", K::tag},
          {">", K::tag},
          {"var", K::keyword},
          {"</SCRIPT", K::tag},
          {">", K::tag},
          {"<b", K::tag},
          {">", K::tag},
          {"</b", K::tag},
          {">", K::tag},
          {"<script", K::tag},
          {">", K::tag},
          {"let", K::keyword},
          {"</Script", K::tag},
          {">", K::tag}}},
        {"css",
         L::css,
         "a:hover{color:#fff;margin:0 auto}",
         {{"a", K::tag},
          {"hover", K::tag},
          {"color", K::attribute},
          {"#fff", K::number},
          {"margin", K::attribute},
          {"0", K::number},
          {"auto", K::keyword}}},
        {"css selectors",
         L::css,
         "#main{} .card{} x{rgba(1)}",
         {{"#main", K::type}, {".card", K::type}, {"x", K::tag}, {"rgba", K::function}, {"1", K::number}}},
        {"scss",
         L::scss,
         "$a: 1; @include m; b{c: url(a://b)} // c",
         {{"$a", K::meta},
          {"1", K::number},
          {"@include", K::keyword},
          {"m", K::tag},
          {"b", K::tag},
          {"c", K::attribute},
          {"url", K::function},
          {"a", K::attribute},
          {"// c", K::comment}}},
    });
}

TEST(CodeHighlighter, MarkdownAndDiffScanners) {
    using L = CodeLanguage;
    check({
        {"fence py",
         L::markdown,
         "```py\ndef f(): pass\n```\n# T",
         {{"```py", K::meta},
          {"def", K::keyword},
          {"f", K::function},
          {"pass", K::keyword},
          {"```", K::meta},
          {"# T", K::heading}}},
        {"unknown fence",
         L::markdown,
         "```zzz\na b\n```",
         {{"```zzz", K::meta}, {"a b\n", K::string}, {"```", K::meta}}},
        {"tilde fence",
         L::markdown,
         "~~~\na\n```\n~~~",
         {{"~~~", K::meta}, {"a\n```\n", K::string}, {"~~~", K::meta}}},
        {"seven hashes", L::markdown, "####### x", {}},
        {"quote", L::markdown, "  > said", {{"> said", K::comment}}},
        {"inline",
         L::markdown,
         "- **bold** and [a](b) `code`",
         {{"-", K::keyword},
          {"**bold**", K::keyword},
          {"[a]", K::attribute},
          {"(b)", K::meta},
          {"`code`", K::string}}},
        {"diff",
         L::diff,
         "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-x\n+y\n ctx",
         {{"--- a/x", K::keyword},
          {"+++ b/x", K::keyword},
          {"@@ -1 +1 @@", K::meta},
          {"-x", K::deletion},
          {"+y", K::addition}}},
    });
}

TEST(CodeHighlighter, PaletteGivesLightAndDarkColours) {
    const struct {
        K kind;
        unsigned light;
        unsigned dark;
    } cases[] = {
        {K::comment, 0x6C7986, 0x7F8C98},   {K::string, 0xC41A16, 0xFC6A5D},
        {K::number, 0x1C00CF, 0xD9C97C},    {K::keyword, 0x9B2393, 0xFC5FA3},
        {K::type, 0x0B4F79, 0x5DD8FF},      {K::function, 0x326D74, 0x67B7A4},
        {K::attribute, 0x815F03, 0xFD8F3F}, {K::tag, 0x0F68A0, 0x41A1C0},
        {K::meta, 0x643820, 0xFD8F3F},      {K::heading, 0x9B2393, 0xFC5FA3},
    };
    for (const auto& c : cases) {
        const vl::DynamicColor color = CodeHighlighter::color(c.kind);
        EXPECT_EQ(color.light, QColor::fromRgb(c.light)) << kindName(c.kind);
        EXPECT_EQ(color.dark, QColor::fromRgb(c.dark)) << kindName(c.kind);
    }
    EXPECT_EQ(CodeHighlighter::color(K::heading), CodeHighlighter::color(K::keyword));
    EXPECT_EQ(CodeHighlighter::color(K::addition), vl::Theme::dynamic(vl::Theme::Tone::green));
    EXPECT_EQ(CodeHighlighter::color(K::deletion), vl::Theme::dynamic(vl::Theme::Tone::red));
}
