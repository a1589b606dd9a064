#include "review/CodeLanguage.h"

#include <utility>

namespace vl {

namespace {

struct Entry {
    const char* raw;
    const char* title; // nullptr: the raw value with its first character upper-cased
    const char* extensions;
};

// Declaration order; the extension lists never share an extension.
constexpr std::array<Entry, CodeLanguage::count> entries{{
    {"c", nullptr, "c"},
    {"cpp", "C++", "h cc cpp cxx c++ hpp hh hxx h++ ipp inl tpp ino cu cuh"},
    {"objectiveC", "Objective-C", "m mm"},
    {"csharp", "C#", "cs csx cake"},
    {"java", nullptr, "java jav"},
    {"kotlin", nullptr, "kt kts"},
    {"scala", nullptr, "scala sc sbt"},
    {"groovy", nullptr, "groovy gradle gvy jenkinsfile"},
    {"swift", nullptr, "swift swiftinterface"},
    {"go", nullptr, "go"},
    {"rust", nullptr, "rs"},
    {"javascript", "JavaScript", "js mjs cjs jsx"},
    {"typescript", "TypeScript", "ts mts cts tsx"},
    {"dart", nullptr, "dart"},
    {"php", "PHP", "php phtml php3 php4 php5 phps"},
    {"zig", nullptr, "zig zon"},
    {"solidity", nullptr, "sol"},
    {"shader", "Shader", "glsl vert frag geom comp tesc tese hlsl wgsl metal shader fx cginc"},
    {"protobuf", nullptr, "proto"},
    {"graphql", "GraphQL", "graphql gql graphqls"},
    {"python", nullptr, "py pyw pyi pyx pxd ipy bzl star"},
    {"ruby", nullptr, "rb rake gemspec podspec ru jbuilder"},
    {"shell", nullptr, "sh bash zsh fish ksh command bats"},
    {"powershell", "PowerShell", "ps1 psm1 psd1"},
    {"perl", nullptr, "pl pm pod"},
    {"r", "R", "r"},
    {"elixir", nullptr, "ex exs heex"},
    {"julia", nullptr, "jl"},
    {"yaml", "YAML", "yaml yml"},
    {"toml", "TOML", "toml"},
    {"ini", "INI", "ini cfg conf cnf properties desktop service socket timer prefs inf reg"},
    {"dockerfile", nullptr, "dockerfile"},
    {"makefile", nullptr, "mk mak make"},
    {"cmake", "CMake", "cmake"},
    {"terraform", nullptr, "tf tfvars hcl nomad"},
    {"nix", nullptr, "nix"},
    {"sql", "SQL", "sql psql pgsql mysql ddl dml"},
    {"lua", nullptr, "lua luau"},
    {"haskell", nullptr, "hs lhs elm"},
    {"erlang", nullptr, "erl hrl"},
    {"latex", "LaTeX", "tex sty cls bib ltx"},
    {"lisp", nullptr, "lisp el scm ss rkt clj cljs cljc edn fnl"},
    {"html", "HTML", "html htm xhtml erb ejs hbs handlebars mustache jinja j2 njk twig liquid astro"},
    {"xml", "XML",
     "xml xsd xsl xslt plist svg xib storyboard csproj vcxproj fsproj props targets resx xaml wsdl rss atom "
     "kml "
     "gpx entitlements"},
    {"vue", nullptr, "vue svelte"},
    {"css", "CSS", "css"},
    {"scss", "SCSS", "scss sass less styl"},
    {"json", "JSON", "json jsonc json5 jsonl ndjson geojson webmanifest har ipynb babelrc"},
    {"markdown", nullptr, "md markdown mdx mkd mdown"},
    {"diff", nullptr, "diff patch rej"},
}};

struct NameEntry {
    CodeLanguage::Case language;
    const char* names;
};

constexpr std::array<NameEntry, 10> nameEntries{{
    {CodeLanguage::makefile, "makefile gnumakefile justfile"},
    {CodeLanguage::dockerfile, "containerfile"},
    {CodeLanguage::cmake, "cmakelists.txt"},
    {CodeLanguage::ruby,
     "gemfile rakefile podfile fastfile appfile brewfile vagrantfile guardfile dangerfile"},
    {CodeLanguage::shell, ".bashrc .bash_profile .zshrc .zprofile .zshenv .profile .envrc"},
    {CodeLanguage::ini, ".editorconfig .gitconfig .gitmodules .gitattributes go.sum"},
    {CodeLanguage::json, ".babelrc .eslintrc .prettierrc .swcrc"},
    {CodeLanguage::toml, "cargo.lock poetry.lock pipfile"},
    {CodeLanguage::go, "go.mod"},
    {CodeLanguage::python, "build workspace build.bazel workspace.bazel"},
}};

QStringList words(const char* list) {
    return QString::fromLatin1(list).split(u' ', Qt::SkipEmptyParts);
}

// Shebang interpreters, tested in this order as plain substrings ("pwsh" before "sh").
constexpr std::array<std::pair<const char*, CodeLanguage::Case>, 10> interpreters{{
    {"python", CodeLanguage::python},
    {"node", CodeLanguage::javascript},
    {"deno", CodeLanguage::javascript},
    {"bun", CodeLanguage::javascript},
    {"ruby", CodeLanguage::ruby},
    {"perl", CodeLanguage::perl},
    {"php", CodeLanguage::php},
    {"lua", CodeLanguage::lua},
    {"pwsh", CodeLanguage::powershell},
    {"sh", CodeLanguage::shell},
}};

} // namespace

std::optional<CodeLanguage> CodeLanguage::fromRaw(const QString& raw) {
    for (int i = 0; i < count; ++i) {
        if (raw == QLatin1String(entries[i].raw)) {
            return CodeLanguage(static_cast<Case>(i));
        }
    }
    return std::nullopt;
}

QString CodeLanguage::rawValue() const {
    return QString::fromLatin1(entries[value_].raw);
}

QString CodeLanguage::title() const {
    const Entry& entry = entries[value_];
    if (entry.title) {
        return QString::fromLatin1(entry.title);
    }
    QString title = QString::fromLatin1(entry.raw);
    title[0] = title[0].toUpper();
    return title;
}

const std::array<CodeLanguage, CodeLanguage::count>& CodeLanguage::allCases() {
    static constexpr auto cases = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<CodeLanguage, count>{CodeLanguage(static_cast<Case>(I))...};
    }
    (std::make_index_sequence<count>{});
    return cases;
}

const QHash<QString, CodeLanguage>& CodeLanguage::byExtension() {
    static const QHash<QString, CodeLanguage> table = [] {
        QHash<QString, CodeLanguage> map;
        for (int i = 0; i < count; ++i) {
            for (const QString& extension : words(entries[i].extensions)) {
                map.insert(extension, CodeLanguage(static_cast<Case>(i)));
            }
        }
        return map;
    }();
    return table;
}

const QHash<QString, CodeLanguage>& CodeLanguage::byName() {
    static const QHash<QString, CodeLanguage> table = [] {
        QHash<QString, CodeLanguage> map;
        for (const NameEntry& entry : nameEntries) {
            for (const QString& name : words(entry.names)) {
                map.insert(name, CodeLanguage(entry.language));
            }
        }
        return map;
    }();
    return table;
}

QString CodeLanguage::lastPathComponent(const QString& path) {
    QStringView view(path);
    while (view.size() > 1 && view.endsWith(u'/')) {
        view.chop(1);
    }
    const qsizetype slash = view.lastIndexOf(u'/');
    return (slash < 0 ? view : view.mid(slash + 1)).toString();
}

QString CodeLanguage::pathExtension(const QString& path) {
    const QString name = lastPathComponent(path);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1);
}

std::optional<CodeLanguage> CodeLanguage::detect(const QString& fileName,
                                                 const std::optional<QString>& firstLine) {
    const QString name = lastPathComponent(fileName).toLower();
    if (const auto found = byName().constFind(name); found != byName().constEnd()) {
        return *found;
    }
    if (name.startsWith(u"dockerfile") || name.endsWith(u".dockerfile")) {
        return dockerfile;
    }
    if (name.startsWith(u'.') && name.endsWith(u"ignore")) {
        return ini;
    }
    if (name.endsWith(u".blade.php")) {
        return php;
    }
    const QString extension = pathExtension(name);
    if (!extension.isEmpty()) {
        if (const auto found = byExtension().constFind(extension); found != byExtension().constEnd()) {
            return *found;
        }
    }
    if (!firstLine) {
        return std::nullopt;
    }
    QStringView trimmed(*firstLine);
    while (!trimmed.isEmpty() && (trimmed.front() == u' ' || trimmed.front() == u'\t')) {
        trimmed = trimmed.mid(1);
    }
    while (!trimmed.isEmpty() && (trimmed.back() == u' ' || trimmed.back() == u'\t')) {
        trimmed.chop(1);
    }
    const QString line = trimmed.toString().toLower();
    if (line.isEmpty()) {
        return std::nullopt;
    }
    if (line.startsWith(u"#!")) {
        for (const auto& [word, language] : interpreters) {
            if (line.contains(QLatin1String(word))) {
                return CodeLanguage(language);
            }
        }
        return std::nullopt;
    }
    if (line.startsWith(u"<?xml")) {
        return xml;
    }
    if (line.startsWith(u"<!doctype html") || line.startsWith(u"<html")) {
        return html;
    }
    return std::nullopt;
}

size_t qHash(CodeLanguage language, size_t seed) noexcept {
    return ::qHash(static_cast<int>(language.value()), seed);
}

} // namespace vl
