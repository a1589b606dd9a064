#pragma once

#include <QHash>
#include <QList>

#include <functional>

namespace vl {

// Brings a model's list to a new list in place, item by item and by key, so that a view over the
// model keeps its rows, its scroll position, its selection and its hover: items whose key left
// are removed, new keys are inserted where they belong, kept keys are moved to their new place,
// and a kept item that differs is handed to `update`. Nothing is told when nothing differs.
//
// The steps go through the model's begin/end calls, which the caller passes in; the list is
// changed between them, as item models require. Duplicate keys are matched in order.
template <typename T, typename Key> struct ListSync {
    std::function<Key(const T&)> keyOf;
    std::function<void(qsizetype first, qsizetype last)> beginRemove;
    std::function<void()> endRemove;
    std::function<void(qsizetype row)> beginInsert;
    std::function<void()> endInsert;
    std::function<void(qsizetype from, qsizetype to)> beginMove;
    std::function<void()> endMove;
    // Whether a kept item shows the same as its new value; operator== when unset.
    std::function<bool(const T&, const T&)> same;
    // A kept item that differs from its new value: the callee stores `wanted` at `row`.
    std::function<void(qsizetype row, const T& wanted)> update;

    void apply(QList<T>& current, const QList<T>& wanted) const {
        QHash<Key, qsizetype> wantedCount;
        for (const T& item : wanted) {
            ++wantedCount[keyOf(item)];
        }
        // Keys that left, as contiguous ranges from the end, so earlier rows keep their numbers.
        QHash<Key, qsizetype> keptCount;
        QList<bool> keep(current.size());
        for (qsizetype i = 0; i < current.size(); ++i) {
            const Key key = keyOf(current[i]);
            keep[i] = keptCount[key]++ < wantedCount.value(key);
        }
        for (qsizetype last = current.size() - 1; last >= 0;) {
            if (keep[last]) {
                --last;
                continue;
            }
            qsizetype first = last;
            while (first > 0 && !keep[first - 1]) {
                --first;
            }
            beginRemove(first, last);
            current.remove(first, last - first + 1);
            endRemove();
            last = first - 1;
        }
        for (qsizetype i = 0; i < wanted.size(); ++i) {
            const Key key = keyOf(wanted[i]);
            if (i >= current.size() || keyOf(current[i]) != key) {
                qsizetype found = -1;
                for (qsizetype j = i + 1; j < current.size(); ++j) {
                    if (keyOf(current[j]) == key) {
                        found = j;
                        break;
                    }
                }
                if (found < 0) {
                    beginInsert(i);
                    current.insert(i, wanted[i]);
                    endInsert();
                    continue;
                }
                beginMove(found, i);
                current.move(found, i);
                endMove();
            }
            if (same ? !same(current[i], wanted[i]) : !(current[i] == wanted[i])) {
                update(i, wanted[i]);
            }
        }
    }
};

} // namespace vl
