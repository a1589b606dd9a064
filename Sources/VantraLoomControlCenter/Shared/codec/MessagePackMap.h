#pragma once

#include <QList>
#include <QString>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl {

// One key and its value, side by side in the map's array.
template <typename Value> struct MessagePackMapEntry {
    QString key;
    Value value;
};

} // namespace vl

// Entries hold only Qt containers and plain numbers, none of which points into itself, so an array
// of them may move by copying bytes: inserting into or erasing from the middle of a map is a
// memmove, not a move per entry.
template <typename Value> class QTypeInfo<vl::MessagePackMapEntry<Value>> {
public:
    enum {
        isComplex = true,
        isRelocatable = true,
        isPointer = false,
        isIntegral = false,
        isValueInitializationBitwiseZero = false,
    };
};

namespace vl {

// The map of a MessagePack value: text keys, each once, iterated in ascending key order (the order
// of QString's operator<, so the encoder writes the same bytes QMap would have). It speaks the
// QMap API its callers use, but keeps its entries in one sorted array shared on copy: a decoded map
// costs one allocation instead of one per entry, and a lookup is a binary search over adjacent
// memory. Inserting into the middle of a large map moves the entries after it; maps are built
// once (by the decoder, or by hand from a few fields) and read many times, so that is the right
// trade.
//
// `Value` is always MessagePackValue; it is a parameter only so that the map can be a member of
// the value before the value's type is complete.
template <typename Value> class MessagePackMap {
public:
    using Entry = MessagePackMapEntry<Value>;

    using key_type = QString;
    using mapped_type = Value;
    using value_type = Value;
    using size_type = qsizetype;
    using difference_type = qsizetype;

private:
    // Iterators walk the entries; like QMap's they dereference to the value and offer key() and
    // value().
    template <bool Constant> class BasicIterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using difference_type = qsizetype;
        using value_type = Value;
        using pointer = std::conditional_t<Constant, const Value*, Value*>;
        using reference = std::conditional_t<Constant, const Value&, Value&>;
        using EntryPointer = std::conditional_t<Constant, const Entry*, Entry*>;

        BasicIterator() = default;
        explicit BasicIterator(EntryPointer entry) : m_entry(entry) {}
        // A mutable iterator converts to a constant one, as QMap's does.
        template <bool Other>
        requires(Constant && !Other) BasicIterator(const BasicIterator<Other>& other)
            : m_entry(other.m_entry) {}

        const QString& key() const { return m_entry->key; }
        reference value() const { return m_entry->value; }
        reference operator*() const { return m_entry->value; }
        pointer operator->() const { return &m_entry->value; }
        reference operator[](difference_type n) const { return m_entry[n].value; }

        BasicIterator& operator++() {
            ++m_entry;
            return *this;
        }
        BasicIterator operator++(int) { return BasicIterator(m_entry++); }
        BasicIterator& operator--() {
            --m_entry;
            return *this;
        }
        BasicIterator operator--(int) { return BasicIterator(m_entry--); }
        BasicIterator& operator+=(difference_type n) {
            m_entry += n;
            return *this;
        }
        BasicIterator& operator-=(difference_type n) {
            m_entry -= n;
            return *this;
        }
        friend BasicIterator operator+(BasicIterator it, difference_type n) { return it += n; }
        friend BasicIterator operator+(difference_type n, BasicIterator it) { return it += n; }
        friend BasicIterator operator-(BasicIterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const BasicIterator& a, const BasicIterator& b) {
            return a.m_entry - b.m_entry;
        }
        friend bool operator==(const BasicIterator& a, const BasicIterator& b) {
            return a.m_entry == b.m_entry;
        }
        friend auto operator<=>(const BasicIterator& a, const BasicIterator& b) {
            return a.m_entry <=> b.m_entry;
        }

    private:
        template <bool> friend class BasicIterator;
        friend class MessagePackMap;
        EntryPointer m_entry = nullptr;
    };

public:
    using iterator = BasicIterator<false>;
    using const_iterator = BasicIterator<true>;
    using Iterator = iterator;
    using ConstIterator = const_iterator;

    MessagePackMap() = default;

    // Later pairs replace earlier ones with the same key, as repeated inserts would.
    MessagePackMap(std::initializer_list<std::pair<QString, Value>> pairs) {
        m_entries.reserve(qsizetype(pairs.size()));
        for (const auto& pair : pairs) {
            m_entries.append(Entry{pair.first, pair.second});
        }
        normalize();
    }

    explicit MessagePackMap(const std::map<QString, Value>& other) {
        m_entries.reserve(qsizetype(other.size()));
        for (const auto& [key, value] : other) {
            m_entries.append(Entry{key, value});
        }
    }

    // Adopts entries in any order; of entries with the same key the later one stays.
    static MessagePackMap fromEntries(QList<Entry> entries) {
        MessagePackMap map;
        map.m_entries = std::move(entries);
        map.normalize();
        return map;
    }

    std::map<QString, Value> toStdMap() const {
        std::map<QString, Value> out;
        for (const Entry& entry : m_entries) {
            out.emplace_hint(out.end(), entry.key, entry.value);
        }
        return out;
    }

    qsizetype size() const { return m_entries.size(); }
    qsizetype count() const { return m_entries.size(); }
    qsizetype count(const QString& key) const { return contains(key) ? 1 : 0; }
    bool isEmpty() const { return m_entries.isEmpty(); }
    bool empty() const { return m_entries.isEmpty(); }

    bool contains(const QString& key) const { return indexOf(key) >= 0; }

    Value value(const QString& key, const Value& defaultValue = Value()) const {
        const qsizetype index = indexOf(key);
        return index >= 0 ? m_entries.at(index).value : defaultValue;
    }

    QString key(const Value& value, const QString& defaultKey = QString()) const {
        for (const Entry& entry : m_entries) {
            if (entry.value == value) {
                return entry.key;
            }
        }
        return defaultKey;
    }

    QList<QString> keys() const {
        QList<QString> out;
        out.reserve(m_entries.size());
        for (const Entry& entry : m_entries) {
            out.append(entry.key);
        }
        return out;
    }

    QList<Value> values() const {
        QList<Value> out;
        out.reserve(m_entries.size());
        for (const Entry& entry : m_entries) {
            out.append(entry.value);
        }
        return out;
    }

    // The entry with the lowest and the highest key; the map must not be empty.
    Value& first() { return m_entries.first().value; }
    const Value& first() const { return m_entries.first().value; }
    Value& last() { return m_entries.last().value; }
    const Value& last() const { return m_entries.last().value; }
    const QString& firstKey() const { return m_entries.first().key; }
    const QString& lastKey() const { return m_entries.last().key; }

    // The value under `key`, inserted as null first when absent.
    Value& operator[](const QString& key) {
        const qsizetype index = lowerBoundIndex(key);
        if (index == m_entries.size() || m_entries.at(index).key != key) {
            m_entries.insert(index, Entry{key, Value()});
        }
        return m_entries[index].value;
    }
    Value operator[](const QString& key) const { return value(key); }

    // Replaces the value when the key is present.
    iterator insert(const QString& key, const Value& value) { return emplace(key, Value(value)); }
    iterator insert(const QString& key, Value&& value) { return emplace(key, std::move(value)); }
    // The position is only a hint to QMap; here it is ignored.
    iterator insert(const_iterator, const QString& key, const Value& value) { return insert(key, value); }
    void insert(const MessagePackMap& other) {
        for (const Entry& entry : other.m_entries) {
            insert(entry.key, entry.value);
        }
    }

    qsizetype remove(const QString& key) {
        const qsizetype index = indexOf(key);
        if (index < 0) {
            return 0;
        }
        m_entries.remove(index);
        return 1;
    }

    Value take(const QString& key) {
        const qsizetype index = indexOf(key);
        if (index < 0) {
            return Value();
        }
        Value taken = std::move(m_entries[index].value);
        m_entries.remove(index);
        return taken;
    }

    iterator erase(const_iterator position) {
        const qsizetype index = position.m_entry - m_entries.constData();
        m_entries.remove(index);
        return begin() + index;
    }
    iterator erase(const_iterator from, const_iterator to) {
        const qsizetype index = from.m_entry - m_entries.constData();
        m_entries.remove(index, to.m_entry - from.m_entry);
        return begin() + index;
    }

    void clear() { m_entries.clear(); }
    void swap(MessagePackMap& other) noexcept { m_entries.swap(other.m_entries); }

    const_iterator constFind(const QString& key) const {
        const qsizetype index = indexOf(key);
        return index >= 0 ? constBegin() + index : constEnd();
    }
    const_iterator find(const QString& key) const { return constFind(key); }
    iterator find(const QString& key) {
        const qsizetype index = indexOf(key);
        return index >= 0 ? begin() + index : end();
    }
    const_iterator lowerBound(const QString& key) const { return constBegin() + lowerBoundIndex(key); }
    iterator lowerBound(const QString& key) { return begin() + lowerBoundIndex(key); }
    const_iterator upperBound(const QString& key) const {
        const qsizetype index = lowerBoundIndex(key);
        const bool found = index < m_entries.size() && m_entries.at(index).key == key;
        return constBegin() + index + (found ? 1 : 0);
    }

    const_iterator constBegin() const { return const_iterator(m_entries.constData()); }
    const_iterator constEnd() const { return const_iterator(m_entries.constData() + m_entries.size()); }
    const_iterator cbegin() const { return constBegin(); }
    const_iterator cend() const { return constEnd(); }
    const_iterator begin() const { return constBegin(); }
    const_iterator end() const { return constEnd(); }
    // Mutable iteration detaches a shared map first, as QMap does.
    iterator begin() { return iterator(m_entries.data()); }
    iterator end() { return iterator(m_entries.data() + m_entries.size()); }

    // The entries themselves, in key order: a key and its value side by side.
    const QList<Entry>& entries() const { return m_entries; }

    friend bool operator==(const MessagePackMap& a, const MessagePackMap& b) {
        if (a.m_entries.constData() == b.m_entries.constData() && a.size() == b.size()) {
            return true;
        }
        return std::equal(
            a.m_entries.cbegin(), a.m_entries.cend(), b.m_entries.cbegin(), b.m_entries.cend(),
            [](const Entry& x, const Entry& y) { return x.key == y.key && x.value == y.value; });
    }

private:
    // QString's own order: UTF-16 code units compared as unsigned numbers, a prefix first.
    static bool keyLess(const QString& a, const QString& b) { return units(a) < units(b); }
    static std::u16string_view units(const QString& text) {
        return {reinterpret_cast<const char16_t*>(text.constData()), size_t(text.size())};
    }

    qsizetype lowerBoundIndex(const QString& key) const {
        const Entry* entries = m_entries.constData();
        const std::u16string_view wanted = units(key);
        qsizetype low = 0;
        qsizetype high = m_entries.size();
        while (low < high) {
            const qsizetype middle = low + (high - low) / 2;
            if (units(entries[middle].key) < wanted) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    qsizetype indexOf(const QString& key) const {
        const qsizetype index = lowerBoundIndex(key);
        if (index < m_entries.size() && units(m_entries.at(index).key) == units(key)) {
            return index;
        }
        return -1;
    }

    iterator emplace(const QString& key, Value&& value) {
        qsizetype index = m_entries.size();
        // Appending in key order (how maps are usually built) skips the search.
        if (index > 0 && !keyLess(m_entries.constLast().key, key)) {
            index = lowerBoundIndex(key);
        }
        if (index < m_entries.size() && m_entries.at(index).key == key) {
            m_entries[index].value = std::move(value);
        } else {
            m_entries.insert(index, Entry{key, std::move(value)});
        }
        return begin() + index;
    }

    // Sorts by key and keeps the last of each run of equal keys. Entries that arrive in order (all
    // that our own encoder writes) are only checked.
    void normalize() {
        const qsizetype n = m_entries.size();
        const Entry* entries = m_entries.constData();
        qsizetype i = 1;
        while (i < n && keyLess(entries[i - 1].key, entries[i].key)) {
            ++i;
        }
        if (i >= n) {
            return;
        }
        // Order positions rather than entries (which are large to move), equal keys by position so
        // the last of a run is the one that stays.
        Entry* source = m_entries.data();
        std::vector<qsizetype> order(size_t(n), 0);
        for (qsizetype j = 0; j < n; ++j) {
            order[size_t(j)] = j;
        }
        std::sort(order.begin(), order.end(), [source](qsizetype a, qsizetype b) {
            const std::u16string_view x = units(source[a].key);
            const std::u16string_view y = units(source[b].key);
            return x < y || (x == y && a < b);
        });
        QList<Entry> sorted;
        sorted.reserve(n);
        for (size_t j = 0; j < order.size(); ++j) {
            if (j + 1 < order.size() && source[order[j]].key == source[order[j + 1]].key) {
                continue;
            }
            sorted.append(std::move(source[order[j]]));
        }
        m_entries = std::move(sorted);
    }

    QList<Entry> m_entries;
};

} // namespace vl
