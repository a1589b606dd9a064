#pragma once

#include <QHash>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace vl {

// The closed catalogue of languages the highlighter knows, with detection from a file's name and
// first line. Equality follows the case (its raw value).
class CodeLanguage {
public:
    enum Case : std::uint8_t {
        c,
        cpp,
        objectiveC,
        csharp,
        java,
        kotlin,
        scala,
        groovy,
        swift,
        go,
        rust,
        javascript,
        typescript,
        dart,
        php,
        zig,
        solidity,
        shader,
        protobuf,
        graphql,
        python,
        ruby,
        shell,
        powershell,
        perl,
        r,
        elixir,
        julia,
        yaml,
        toml,
        ini,
        dockerfile,
        makefile,
        cmake,
        terraform,
        nix,
        sql,
        lua,
        haskell,
        erlang,
        latex,
        lisp,
        html,
        xml,
        vue,
        css,
        scss,
        json,
        markdown,
        diff,
    };
    static constexpr int count = 50;

    constexpr CodeLanguage(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // The case whose raw value is exactly `raw` (case-sensitive).
    static std::optional<CodeLanguage> fromRaw(const QString& raw);
    QString rawValue() const;
    QString title() const;

    // Every case in declaration order.
    static const std::array<CodeLanguage, count>& allCases();

    // Extension (lower-case, without the dot) and whole lower-cased file name lookups.
    static const QHash<QString, CodeLanguage>& byExtension();
    static const QHash<QString, CodeLanguage>& byName();

    // The language of a file from its name or path and, failing that, its first line.
    static std::optional<CodeLanguage> detect(const QString& fileName,
                                              const std::optional<QString>& firstLine = std::nullopt);

    // The text after the last "." of the last path component; empty when there is none.
    static QString pathExtension(const QString& path);
    // The last path component, a trailing "/" ignored.
    static QString lastPathComponent(const QString& path);

private:
    Case value_;
};

size_t qHash(CodeLanguage language, size_t seed = 0) noexcept;

} // namespace vl
