#include "Shared/codec/MessagePackValue.h"
#include "Support/Printers.h"

#include <QMap>
#include <gtest/gtest.h>

using V = vl::MessagePackValue;

namespace {

V number(quint64 value) {
    return V::fromUInt(value);
}

QStringList keysOf(const V::Map& map) {
    QStringList keys;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        keys.append(it.key());
    }
    return keys;
}

} // namespace

TEST(MessagePackMap, IteratesInQMapKeyOrderWhateverTheInsertionOrder) {
    // Prefixes, upper before lower case, non-ASCII, a surrogate pair and the last BMP code unit.
    const QStringList keys = {QStringLiteral("b"),  QStringLiteral("ab"),      QStringLiteral("a"),
                              QStringLiteral("B"),  QStringLiteral("\u00e9"),  QStringLiteral("\U0001F600"),
                              QStringLiteral(""),   QStringLiteral("\uffff"),  QStringLiteral("a\u0000"),
                              QStringLiteral("aa"), QStringLiteral("\ufb01x"), QStringLiteral("Z")};
    QMap<QString, int> reference;
    V::Map map;
    for (int i = 0; i < keys.size(); ++i) {
        reference.insert(keys[i], i);
        map.insert(keys[i], number(quint64(i)));
    }
    EXPECT_EQ(keysOf(map), reference.keys());
    EXPECT_EQ(map.keys(), reference.keys());

    QList<V::Map::Entry> entries;
    for (int i = int(keys.size()) - 1; i >= 0; --i) {
        entries.append({keys[i], number(quint64(i))});
    }
    EXPECT_EQ(keysOf(V::Map::fromEntries(entries)), reference.keys());
    EXPECT_EQ(V::Map::fromEntries(entries), map);
}

TEST(MessagePackMap, ALaterValueForTheSameKeyReplacesTheEarlierOne) {
    const V::Map listed{{"a", number(1)}, {"b", number(2)}, {"a", number(3)}};
    EXPECT_EQ(listed.size(), 2);
    EXPECT_EQ(listed.value("a"), number(3));

    V::Map inserted = listed;
    const auto it = inserted.insert("b", number(4));
    EXPECT_EQ(it.key(), "b");
    EXPECT_EQ(*it, number(4));
    EXPECT_EQ(inserted.size(), 2);

    // Unordered entries with repeats, as a peer may send them: the last of each key stays.
    const V::Map adopted = V::Map::fromEntries({{"c", number(1)},
                                                {"a", number(2)},
                                                {"c", number(3)},
                                                {"b", number(4)},
                                                {"a", number(5)},
                                                {"c", number(6)}});
    EXPECT_EQ(adopted, (V::Map{{"a", number(5)}, {"b", number(4)}, {"c", number(6)}}));
    EXPECT_EQ(keysOf(adopted), (QStringList{"a", "b", "c"}));
}

TEST(MessagePackMap, LooksUpChangesAndRemovesLikeQMap) {
    V::Map map{{"b", number(2)}, {"d", number(4)}, {"a", number(1)}};
    EXPECT_TRUE(map.contains("d"));
    EXPECT_FALSE(map.contains("c"));
    EXPECT_EQ(map.value("c"), V::null());
    EXPECT_EQ(map.value("c", number(9)), number(9));
    EXPECT_EQ(std::as_const(map)["c"], V::null());
    EXPECT_FALSE(map.contains("c")); // reading through a constant map adds nothing
    EXPECT_EQ(map.constFind("c"), map.cend());
    EXPECT_EQ(map.constFind("b").value(), number(2));
    EXPECT_EQ(map.first(), number(1));
    EXPECT_EQ(map.last(), number(4));

    map["c"] = number(3);
    *map.find("a") = number(10);
    map.find("d").value() = number(40);
    EXPECT_EQ(map, (V::Map{{"a", number(10)}, {"b", number(2)}, {"c", number(3)}, {"d", number(40)}}));

    EXPECT_EQ(map.remove("b"), 1);
    EXPECT_EQ(map.remove("b"), 0);
    EXPECT_EQ(map.take("c"), number(3));
    EXPECT_EQ(map.take("c"), V::null());
    const auto next = map.erase(map.constFind("a"));
    EXPECT_EQ(next.key(), "d");
    EXPECT_EQ(map.size(), 1);

    QList<V> values;
    for (const V& value : map) {
        values.append(value);
    }
    EXPECT_EQ(values, QList<V>{number(40)});
    map.clear();
    EXPECT_TRUE(map.isEmpty());
}

TEST(MessagePackMap, CopiesShareUntilOneChanges) {
    const V::Map original{{"a", number(1)}, {"b", number(2)}};
    V::Map copy = original;
    EXPECT_EQ(copy, original);

    copy.insert("a", number(5));
    copy["c"] = number(3);
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        if (it.key() == "b") {
            it.value() = number(7);
        }
    }
    EXPECT_EQ(original, (V::Map{{"a", number(1)}, {"b", number(2)}}));
    EXPECT_EQ(copy, (V::Map{{"a", number(5)}, {"b", number(7)}, {"c", number(3)}}));
    EXPECT_NE(copy, original);
}
