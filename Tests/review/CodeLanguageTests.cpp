#include "Support/Printers.h"
#include "review/CodeLanguage.h"
#include "review/Scanner.h"

#include <QSet>
#include <gtest/gtest.h>

using vl::CodeLanguage;
using vl::Scanner;

namespace {

std::optional<CodeLanguage::Case> detected(const QString& name,
                                           std::optional<QString> firstLine = std::nullopt) {
    const auto language = CodeLanguage::detect(name, firstLine);
    return language ? std::optional(language->value()) : std::nullopt;
}

std::optional<CodeLanguage::Case> fence(const QString& info) {
    const auto language = Scanner::fenceLanguage(info);
    return language ? std::optional(language->value()) : std::nullopt;
}

} // namespace

TEST(CodeLanguage, CatalogueHasFiftyCasesAndItsTables) {
    EXPECT_EQ(CodeLanguage::allCases().size(), 50u);
    EXPECT_EQ(CodeLanguage::byExtension().size(), 216);
    EXPECT_EQ(CodeLanguage::byName().size(), 38);
    QSet<QString> raws;
    for (CodeLanguage language : CodeLanguage::allCases()) {
        raws.insert(language.rawValue());
        EXPECT_EQ(CodeLanguage::fromRaw(language.rawValue()), language);
    }
    EXPECT_EQ(raws.size(), 50);
    EXPECT_EQ(CodeLanguage::allCases()[2].rawValue(), "objectiveC");
    EXPECT_EQ(CodeLanguage::allCases()[49], CodeLanguage::diff);
    EXPECT_FALSE(CodeLanguage::fromRaw("objectivec"));
}

TEST(CodeLanguage, Titles) {
    EXPECT_EQ(CodeLanguage(CodeLanguage::typescript).title(), "TypeScript");
    EXPECT_EQ(CodeLanguage(CodeLanguage::dockerfile).title(), "Dockerfile");
    EXPECT_EQ(CodeLanguage(CodeLanguage::r).title(), "R");
    EXPECT_EQ(CodeLanguage(CodeLanguage::markdown).title(), "Markdown");
    EXPECT_EQ(CodeLanguage(CodeLanguage::c).title(), "C");
    EXPECT_EQ(CodeLanguage(CodeLanguage::cpp).title(), "C++");
}

TEST(CodeLanguage, DetectsFromNameAndFirstLine) {
    using L = CodeLanguage;
    const struct {
        QString name;
        std::optional<QString> firstLine;
        std::optional<CodeLanguage::Case> expected;
    } cases[] = {
        {"src/Main.KT", {}, L::kotlin},
        {"CMakeLists.txt", {}, L::cmake},
        {"BUILD", {}, L::python},
        {"WORKSPACE.bazel", {}, L::python},
        {"go.sum", {}, L::ini},
        {"Cargo.lock", {}, L::toml},
        {"Dockerfile.dev", {}, L::dockerfile},
        {"api.dockerfile", {}, L::dockerfile},
        {".gitignore", {}, L::ini},
        {"welcome.blade.php", {}, L::php},
        {"a/b/x.h", {}, L::cpp},
        {"x.m", {}, L::objectiveC},
        {"Jenkinsfile", {}, std::nullopt},
        {"build.jenkinsfile", {}, L::groovy},
        {"dir/", {}, std::nullopt},
        {"run", "  #!/usr/bin/env python3 \t", L::python},
        {"run", "#!/usr/bin/env pwsh", L::powershell},
        {"run", "#!/usr/local/bin/fish", L::shell},
        {"run", "#!/bin/bash", L::shell},
        {"run", "#!/usr/bin/env node", L::javascript},
        {"run", "#!/usr/bin/tclsh8", L::shell},
        {"run", "#!/usr/bin/awk", std::nullopt},
        {"page", "<!DOCTYPE HTML>", L::html},
        {"page", "<?xml version=\"1.0\"?>", L::xml},
        {"page", "   ", std::nullopt},
        {"page", "", std::nullopt},
        {"page", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detected(c.name, c.firstLine), c.expected) << c.name.toStdString();
    }
}

TEST(CodeLanguage, PathExtensionIsTheTextAfterTheLastDotOfTheLastComponent) {
    EXPECT_EQ(CodeLanguage::pathExtension(".gitignore"), "gitignore");
    EXPECT_EQ(CodeLanguage::pathExtension("a.b/c"), "");
    EXPECT_EQ(CodeLanguage::pathExtension("x.tar.gz"), "gz");
    EXPECT_EQ(CodeLanguage::pathExtension("name."), "");
    EXPECT_EQ(CodeLanguage::lastPathComponent("a/b/"), "b");
}

TEST(CodeLanguage, FenceWords) {
    using L = CodeLanguage;
    EXPECT_EQ(fence("py {.line-numbers}"), L::python);
    EXPECT_EQ(fence("c++"), L::cpp);
    EXPECT_EQ(fence("objc"), L::objectiveC);
    EXPECT_EQ(fence("makefile"), L::makefile);
    EXPECT_EQ(fence("h"), L::cpp);
    EXPECT_EQ(fence("kts,linenos"), L::kotlin);
    EXPECT_EQ(fence("yaml{.numbered}"), L::yaml);
    EXPECT_EQ(fence("text"), std::nullopt);
    EXPECT_EQ(fence(""), std::nullopt);
    EXPECT_EQ(fence("objectivec"), std::nullopt);
}
