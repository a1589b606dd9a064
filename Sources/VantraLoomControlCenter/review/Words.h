#pragma once

#include <QStringView>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vl {

// A set of words looked up straight from the scanned text's UTF-16 units, without building a string
// for every word the scanner meets.
class WordSet {
public:
    WordSet() = default;
    WordSet(const WordSet& other);
    WordSet& operator=(const WordSet& other);
    WordSet(WordSet&&) noexcept = default;
    WordSet& operator=(WordSet&&) noexcept = default;
    // The union of the given sets.
    WordSet(std::initializer_list<const WordSet*> sets);

    bool contains(std::u16string_view word) const { return words_.contains(word); }
    bool contains(QStringView word) const {
        return contains(std::u16string_view(reinterpret_cast<const char16_t*>(word.utf16()), word.size()));
    }
    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }

    void insert(std::u16string_view word);

private:
    // Node-based storage keeps every view below valid as the list grows.
    std::vector<std::unique_ptr<std::u16string>> storage_;
    std::unordered_set<std::u16string_view> words_;
};

// The keyword vocabulary of the highlighter's languages, each set built once on first use.
class Words {
public:
    // The words of a list separated by single spaces (empty pieces dropped).
    static WordSet set(std::u16string_view list);

    static const WordSet& c();
    static const WordSet& cTypes();
    static const WordSet& cpp();
    static const WordSet& objectiveC();
    static const WordSet& csharp();
    static const WordSet& java();
    static const WordSet& groovy();
    static const WordSet& kotlin();
    static const WordSet& scala();
    static const WordSet& swift();
    static const WordSet& go();
    static const WordSet& rust();
    static const WordSet& javascript();
    static const WordSet& dart();
    static const WordSet& php();
    static const WordSet& zig();
    static const WordSet& solidity();
    static const WordSet& protobuf();
    static const WordSet& graphql();
    static const WordSet& python();
    static const WordSet& pythonTypes();
    static const WordSet& ruby();
    static const WordSet& shell();
    static const WordSet& powershell();
    static const WordSet& perl();
    static const WordSet& r();
    static const WordSet& elixir();
    static const WordSet& julia();
    static const WordSet& yaml();
    static const WordSet& dockerfile();
    static const WordSet& makefile();
    static const WordSet& cmake();
    static const WordSet& terraform();
    static const WordSet& nix();
    static const WordSet& sql();
    static const WordSet& sqlTypes();
    static const WordSet& lua();
    static const WordSet& haskell();
    static const WordSet& erlang();
    static const WordSet& lisp();
    static const WordSet& css();

    Words() = delete;
};

} // namespace vl
