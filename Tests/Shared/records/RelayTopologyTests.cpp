#include "Shared/records/RelayTopology.h"
#include "Support/Printers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using vl::ControlMessage;
using vl::RelayTopology;
using V = vl::MessagePackValue;

namespace {

const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");

V node(const char* id, const char* role, qint64 connections = 1) {
    return V::fromMap({{"id", V::fromString(id)},
                       {"role", V::fromString(role)},
                       {"name", V::fromString(QStringLiteral("Node %1").arg(id))},
                       {"connections", V::fromInt(connections)}});
}

V edge(const char* from, const char* to) {
    return V::fromMap({{"from", V::fromString(from)}, {"to", V::fromString(to)}});
}

// A relay r with a Host h (the self node) and a client c, as a relay sends it.
V::Map star() {
    V::Map hostNode = *node("h", "host").asMap();
    hostNode.insert("hostId", V::fromString("host-1"));
    return {{"t", V::fromString("relay_topology")},
            {"relayId", V::fromString("r")},
            {"selfNodeId", V::fromString("h")},
            {"selectedHostId", V::fromString("host-1")},
            {"generatedAt", V::fromUInt(1765550000000)},
            {"nodes", V::fromArray({node("r", "relay", 2), V::fromMap(hostNode), node("c", "client")})},
            {"edges", V::fromArray({edge("h", "r"), edge("c", "r")})},
            {"truncated", V::fromBool(false)}};
}

std::optional<RelayTopology> decode(const V::Map& fields) {
    return RelayTopology::decode(ControlMessage{fields});
}

V::Map changed(std::function<void(V::Map&)> change) {
    V::Map fields = star();
    change(fields);
    return fields;
}

// Edits the node at `index` of a star.
std::function<void(V::Map&)> nodeField(int index, const char* key, V value) {
    return [=](V::Map& fields) {
        V::Array nodes = *fields["nodes"].asArray();
        V::Map changedNode = *nodes[index].asMap();
        changedNode.insert(key, value);
        nodes[index] = V::fromMap(changedNode);
        fields["nodes"] = V::fromArray(nodes);
    };
}

QByteArray compactText(const V::Map& fields);

} // namespace

// What the decoder relies on: Qt's JSON reader keeps an integral number that fits in 64 bits as an
// exact integer and anything else as a double, and its writer prints integers exactly.
TEST(RelayTopology, JsonReaderTellsIntegersFromFractions) {
    const auto parsed = [](const char* number) {
        return QJsonDocument::fromJson(QByteArray("{\"n\":") + number + "}").object().value("n").toVariant();
    };
    EXPECT_EQ(parsed("5").typeId(), QMetaType::LongLong);
    EXPECT_EQ(parsed("9223372036854775807").toLongLong(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(parsed("-9223372036854775808").toLongLong(), std::numeric_limits<qint64>::min());
    EXPECT_EQ(parsed("9007199254740993").toLongLong(), 9007199254740993LL);
    EXPECT_EQ(parsed("5.5").typeId(), QMetaType::Double);
    EXPECT_EQ(parsed("9223372036854775808").typeId(), QMetaType::Double);
    // An integral value written with a fraction or an exponent is an integer to it.
    EXPECT_EQ(parsed("5.0").typeId(), QMetaType::LongLong);
    EXPECT_EQ(parsed("1e3").toLongLong(), 1000);

    QJsonObject object;
    object.insert("n", qint64(9007199254740993LL));
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact), "{\"n\":9007199254740993}");
}

TEST(RelayTopology, ReadsARelayMessage) {
    const std::optional<RelayTopology> topology = decode(star());
    ASSERT_TRUE(topology);
    EXPECT_EQ(topology->relayId, "r");
    EXPECT_EQ(topology->selfNodeId, "h");
    EXPECT_EQ(topology->selectedHostId, "host-1");
    EXPECT_EQ(topology->generatedAt, 1765550000000);
    ASSERT_EQ(topology->nodes.size(), 3);
    EXPECT_EQ(topology->nodes[0],
              (RelayTopology::Node{"r", RelayTopology::Node::Role::relay, "Node r", {}, 2}));
    EXPECT_EQ(topology->nodes[1],
              (RelayTopology::Node{"h", RelayTopology::Node::Role::host, "Node h", QString("host-1"), 1}));
    EXPECT_EQ(topology->edges, (QList<RelayTopology::Edge>{{"h", "r"}, {"c", "r"}}));
    EXPECT_FALSE(topology->truncated);
    EXPECT_TRUE(topology->isValid());
}

TEST(RelayTopology, RelayAloneIsValid) {
    const V::Map alone = changed([](V::Map& f) {
        f["selfNodeId"] = V::fromString("r");
        f["nodes"] = V::fromArray({node("r", "relay")});
        f["edges"] = V::fromArray({});
        f.remove("selectedHostId");
    });
    const auto topology = decode(alone);
    ASSERT_TRUE(topology);
    EXPECT_FALSE(topology->selectedHostId);
}

TEST(RelayTopology, NumbersMustBeIntegralAndExact) {
    EXPECT_EQ(
        decode(changed([](V::Map& f) { f["generatedAt"] = V::fromInt(9007199254740993LL); }))->generatedAt,
        9007199254740993LL);
    EXPECT_EQ(
        decode(changed([](V::Map& f) { f["generatedAt"] = V::fromUInt(9223372036854775807u); }))->generatedAt,
        std::numeric_limits<qint64>::max());
    // A whole number sent as a double is written as an integer and accepted.
    EXPECT_EQ(decode(changed([](V::Map& f) { f["generatedAt"] = V::fromDouble(42.0); }))->generatedAt, 42);
    EXPECT_FALSE(decode(changed([](V::Map& f) { f["generatedAt"] = V::fromDouble(42.5); })));
    EXPECT_FALSE(decode(changed([](V::Map& f) { f["generatedAt"] = V::fromUInt(9223372036854775808u); })));
    EXPECT_FALSE(decode(changed([](V::Map& f) { f["generatedAt"] = V::fromDouble(1e19); })));
    EXPECT_FALSE(decode(changed(nodeField(2, "connections", V::fromDouble(1.5)))));
    EXPECT_TRUE(decode(changed(nodeField(2, "connections", V::fromDouble(3.0)))));
}

TEST(RelayTopology, RefusesMissingOrMistypedKeys) {
    const std::function<void(V::Map&)> changes[] = {
        [](V::Map& f) { f.remove("relayId"); },
        [](V::Map& f) { f.remove("selfNodeId"); },
        [](V::Map& f) { f.remove("generatedAt"); },
        [](V::Map& f) { f.remove("nodes"); },
        [](V::Map& f) { f.remove("edges"); },
        [](V::Map& f) { f.remove("truncated"); },
        [](V::Map& f) { f["truncated"] = V::null(); },
        [](V::Map& f) { f["truncated"] = V::fromUInt(0); },
        [](V::Map& f) { f["relayId"] = V::fromUInt(1); },
        [](V::Map& f) { f["generatedAt"] = V::fromString("1"); },
        [](V::Map& f) { f["selectedHostId"] = V::fromUInt(1); },
        [](V::Map& f) { f["nodes"] = V::fromMap({}); },
        [](V::Map& f) { f["edges"] = V::fromArray({V::fromString("h->r")}); },
        nodeField(1, "role", V::fromString("viewer")),
        nodeField(1, "name", V::null()),
        nodeField(1, "hostId", V::fromBool(true)),
        nodeField(1, "connections", V::fromString("1")),
        // A NaN anywhere, even under a key nobody reads, is not JSON.
        [](V::Map& f) { f["extra"] = V::fromArray({V::fromDouble(std::nan(""))}); },
        [](V::Map& f) { f["extra"] = V::fromDouble(std::numeric_limits<double>::infinity()); },
    };
    int index = 0;
    for (const auto& change : changes) {
        EXPECT_FALSE(decode(changed(change))) << "change " << index;
        ++index;
    }
    // A binary value is written as null, which an optional key takes as absent.
    const auto binarySelection = decode(changed([](V::Map& f) { f["selectedHostId"] = V::fromBinary("h"); }));
    ASSERT_TRUE(binarySelection);
    EXPECT_FALSE(binarySelection->selectedHostId);
    EXPECT_TRUE(decode(changed(nodeField(1, "hostId", V::null()))));
}

TEST(RelayTopology, AcceptsOnlyAValidStar) {
    const auto nodes = [](int count) {
        V::Array list{node("r", "relay")};
        V::Array edges;
        for (int i = 1; i < count; ++i) {
            const QByteArray id = "n" + QByteArray::number(i);
            list.append(node(id.constData(), "client"));
            edges.append(edge(id.constData(), "r"));
        }
        return [list, edges](V::Map& f) {
            f["nodes"] = V::fromArray(list);
            f["edges"] = V::fromArray(edges);
            f["selfNodeId"] = V::fromString("r");
        };
    };
    const struct {
        const char* what;
        std::function<void(V::Map&)> change;
        bool valid;
    } cases[] = {
        {"128 nodes", nodes(128), true},
        {"129 nodes", nodes(129), false},
        {"no nodes",
         [](V::Map& f) {
             f["nodes"] = V::fromArray({});
             f["edges"] = V::fromArray({});
         },
         false},
        {"self not a node", [](V::Map& f) { f["selfNodeId"] = V::fromString("x"); }, false},
        {"two nodes with one id", nodeField(2, "id", V::fromString("h")), false},
        {"two relays", nodeField(2, "role", V::fromString("relay")), false},
        {"relay node not the relay", [](V::Map& f) { f["relayId"] = V::fromString("c"); }, false},
        {"negative time", [](V::Map& f) { f["generatedAt"] = V::fromInt(-1); }, false},
        {"128-character selection",
         [](V::Map& f) { f["selectedHostId"] = V::fromString(family.repeated(128)); }, true},
        {"129-character selection",
         [](V::Map& f) { f["selectedHostId"] = V::fromString(QString(129, u'h')); }, false},
        {"empty name", nodeField(2, "name", V::fromString("")), true},
        {"96-character name", nodeField(2, "name", V::fromString(family.repeated(96))), true},
        {"97-character name", nodeField(2, "name", V::fromString(QString(97, u'n'))), false},
        {"empty id",
         [](V::Map& f) {
             nodeField(2, "id", V::fromString(""))(f);
             f["edges"] = V::fromArray({edge("h", "r"), edge("", "r")});
         },
         false},
        {"129-character host id", nodeField(1, "hostId", V::fromString(QString(129, u'h'))), false},
        {"0 connections", nodeField(2, "connections", V::fromInt(0)), false},
        {"1,000,000 connections", nodeField(2, "connections", V::fromInt(1000000)), true},
        {"1,000,001 connections", nodeField(2, "connections", V::fromInt(1000001)), false},
        {"an edge short", [](V::Map& f) { f["edges"] = V::fromArray({edge("h", "r")}); }, false},
        {"client to host",
         [](V::Map& f) {
             f["edges"] = V::fromArray({edge("h", "r"), edge("c", "h")});
         },
         false},
        {"relay to itself",
         [](V::Map& f) {
             f["edges"] = V::fromArray({edge("h", "r"), edge("r", "r")});
         },
         false},
        {"from an unknown node",
         [](V::Map& f) {
             f["edges"] = V::fromArray({edge("h", "r"), edge("x", "r")});
         },
         false},
        {"two edges from one node",
         [](V::Map& f) {
             f["edges"] = V::fromArray({edge("h", "r"), edge("h", "r")});
         },
         false},
        {"truncated and unchecked roles",
         [](V::Map& f) {
             f["truncated"] = V::fromBool(true);
             f["selectedHostId"] = V::fromString("not a node");
         },
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(changed(c.change)).has_value(), c.valid) << c.what;
    }
}

TEST(RelayTopology, JsonTextIsCappedAt256KiB) {
    // Pad with a key the record ignores until the compact text has exactly the allowed size.
    const auto padded = [](qsizetype size) {
        V::Map fields = star();
        fields.insert("padding", V::fromString(""));
        const qsizetype empty = compactText(fields).size();
        fields["padding"] = V::fromString(QString(size - empty, u'x'));
        EXPECT_EQ(compactText(fields).size(), size);
        return fields;
    };
    EXPECT_TRUE(decode(padded(RelayTopology::maximumJsonSize)));
    EXPECT_FALSE(decode(padded(RelayTopology::maximumJsonSize + 1)));
    // Text counts as written: 40,000 tabs take 80,000 bytes (plus 10 for ,"tabs":"").
    V::Map tabs = padded(RelayTopology::maximumJsonSize - 80010);
    tabs.insert("tabs", V::fromString(QString(40000, u'\t')));
    EXPECT_EQ(compactText(tabs).size(), RelayTopology::maximumJsonSize);
    EXPECT_TRUE(decode(tabs));
    tabs.insert("tabs", V::fromString(QString(40001, u'\t')));
    EXPECT_FALSE(decode(tabs));
    // Far too large: a message of 2 MiB, in one text or in many small values.
    EXPECT_FALSE(
        decode(changed([](V::Map& f) { f["padding"] = V::fromString(QString(2 * 1024 * 1024, u'x')); })));
    EXPECT_FALSE(decode(
        changed([](V::Map& f) { f["padding"] = V::fromArray(V::Array(1024 * 1024, V::fromUInt(1))); })));
}

TEST(RelayTopology, ReadsAChildsJsonEvent) {
    const QByteArray line = R"({"relayId":"r","selfNodeId":"r","generatedAt":5.0,"truncated":true,
        "nodes":[{"id":"r","role":"relay","name":"","connections":1,"hostId":null},
                 {"id":"h","role":"host","name":"Host","connections":1}],
        "edges":[{"from":"h","to":"r"}]})";
    const std::optional<RelayTopology> topology =
        RelayTopology::decode(QJsonDocument::fromJson(line).object());
    ASSERT_TRUE(topology);
    EXPECT_EQ(topology->generatedAt, 5);
    EXPECT_TRUE(topology->truncated);

    QByteArray fractional = line;
    fractional.replace("5.0", "5.25");
    EXPECT_FALSE(RelayTopology::decode(QJsonDocument::fromJson(fractional).object()));
    EXPECT_FALSE(RelayTopology::decode(QJsonValue(QStringLiteral("not an object"))));
    EXPECT_FALSE(RelayTopology::decode(QJsonArray{1, 2}));
    EXPECT_FALSE(RelayTopology::decode(QJsonValue()));
}

namespace {

// The compact JSON text of a message as the decoder writes it.
QByteArray compactText(const V::Map& fields) {
    std::function<QJsonValue(const V&)> json = [&](const V& value) -> QJsonValue {
        if (const auto* text = value.asString()) {
            return *text;
        }
        if (const auto* integer = value.asInt()) {
            return *integer;
        }
        if (const auto* integer = value.asUInt()) {
            return qint64(*integer);
        }
        if (const auto* flag = value.asBool()) {
            return *flag;
        }
        if (const auto* list = value.asArray()) {
            QJsonArray array;
            for (const V& element : *list) {
                array.append(json(element));
            }
            return array;
        }
        if (const auto* map = value.asMap()) {
            QJsonObject object;
            for (auto it = map->cbegin(); it != map->cend(); ++it) {
                object.insert(it.key(), json(it.value()));
            }
            return object;
        }
        return QJsonValue::Null;
    };
    return QJsonDocument(json(V::fromMap(fields)).toObject()).toJson(QJsonDocument::Compact);
}

} // namespace
