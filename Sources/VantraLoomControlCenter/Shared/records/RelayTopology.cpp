#include "Shared/records/RelayTopology.h"

#include "Shared/records/RecordFields.h"
#include "platform/Graphemes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVariant>
#include <cmath>
#include <limits>

namespace vl {

namespace {

constexpr qsizetype maximumNodes = 128;

// Whether a tree can be written as a JSON document: numbers must be finite.
bool isWritable(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Double:
        return std::isfinite(value.toDouble());
    case QJsonValue::Array:
        for (const QJsonValue& element : value.toArray()) {
            if (!isWritable(element)) {
                return false;
            }
        }
        return true;
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!isWritable(it.value())) {
                return false;
            }
        }
        return true;
    }
    case QJsonValue::Undefined:
        return false;
    default:
        return true;
    }
}

// Adds to `size` the fewest bytes the JSON text of `value` can take, stopping once it passes the
// cap: a message that cannot fit is refused before a JSON copy of it is built.
bool fitsJsonCap(const MessagePackValue& value, qsizetype& size) {
    switch (value.kind()) {
    case MessagePackValue::Kind::Bool:
    case MessagePackValue::Kind::Binary:
    case MessagePackValue::Kind::Null:
        size += 4;
        break;
    case MessagePackValue::Kind::Int:
    case MessagePackValue::Kind::UInt:
    case MessagePackValue::Kind::Double:
        size += 1;
        break;
    case MessagePackValue::Kind::String:
        size += 2 + RecordFields::utf8Size(*value.asString());
        break;
    case MessagePackValue::Kind::Array:
        size += 1 + qMax<qsizetype>(1, value.asArray()->size());
        for (const MessagePackValue& element : *value.asArray()) {
            if (!fitsJsonCap(element, size)) {
                return false;
            }
        }
        break;
    case MessagePackValue::Kind::Map: {
        const MessagePackValue::Map& map = *value.asMap();
        size += 1 + qMax<qsizetype>(1, map.size());
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            size += 3 + RecordFields::utf8Size(it.key());
            if (!fitsJsonCap(it.value(), size)) {
                return false;
            }
        }
        break;
    }
    }
    return size <= RelayTopology::maximumJsonSize;
}

QJsonValue toJson(const MessagePackValue& value) {
    switch (value.kind()) {
    case MessagePackValue::Kind::Bool:
        return *value.asBool();
    case MessagePackValue::Kind::Int:
        return *value.asInt();
    case MessagePackValue::Kind::UInt:
        // JSON values hold signed 64-bit integers; a larger count can only be a double, which no
        // integer key accepts.
        if (*value.asUInt() <= quint64(std::numeric_limits<qint64>::max())) {
            return qint64(*value.asUInt());
        }
        return double(*value.asUInt());
    case MessagePackValue::Kind::Double:
        return *value.asDouble();
    case MessagePackValue::Kind::String:
        return *value.asString();
    case MessagePackValue::Kind::Array: {
        QJsonArray array;
        for (const MessagePackValue& element : *value.asArray()) {
            array.append(toJson(element));
        }
        return array;
    }
    case MessagePackValue::Kind::Map: {
        QJsonObject object;
        const MessagePackValue::Map& map = *value.asMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            object.insert(it.key(), toJson(it.value()));
        }
        return object;
    }
    case MessagePackValue::Kind::Binary:
    case MessagePackValue::Kind::Null:
        break;
    }
    return QJsonValue::Null;
}

// Strict readers of the parsed text: a missing key or a value of another type is a failure.
class JsonReader {
public:
    bool failed = false;

    QString string(const QJsonObject& object, const QString& key) {
        const QJsonValue value = object.value(key);
        if (!value.isString()) {
            failed = true;
            return QString();
        }
        return value.toString();
    }

    std::optional<QString> optionalString(const QJsonObject& object, const QString& key) {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull()) {
            return std::nullopt;
        }
        if (!value.isString()) {
            failed = true;
            return std::nullopt;
        }
        return value.toString();
    }

    // The JSON reader keeps a number as a 64-bit integer exactly when its value is integral and
    // fits; anything it holds as a double is fractional or out of range.
    qint64 integer(const QJsonObject& object, const QString& key) {
        const QVariant value = object.value(key).toVariant();
        if (value.typeId() != QMetaType::LongLong) {
            failed = true;
            return 0;
        }
        return value.toLongLong();
    }

    bool boolean(const QJsonObject& object, const QString& key) {
        const QJsonValue value = object.value(key);
        if (!value.isBool()) {
            failed = true;
            return false;
        }
        return value.toBool();
    }

    QJsonArray objects(const QJsonObject& object, const QString& key) {
        const QJsonValue value = object.value(key);
        if (!value.isArray()) {
            failed = true;
            return QJsonArray();
        }
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) {
            if (!element.isObject()) {
                failed = true;
            }
        }
        return array;
    }
};

std::optional<RelayTopology> read(const QJsonObject& root) {
    JsonReader reader;
    RelayTopology topology;
    topology.relayId = reader.string(root, QStringLiteral("relayId"));
    topology.selfNodeId = reader.string(root, QStringLiteral("selfNodeId"));
    topology.selectedHostId = reader.optionalString(root, QStringLiteral("selectedHostId"));
    topology.generatedAt = reader.integer(root, QStringLiteral("generatedAt"));
    const QJsonArray nodes = reader.objects(root, QStringLiteral("nodes"));
    const QJsonArray edges = reader.objects(root, QStringLiteral("edges"));
    topology.truncated = reader.boolean(root, QStringLiteral("truncated"));
    if (reader.failed) {
        return std::nullopt;
    }
    // Counts past the limits fail validation anyway; stop before building them.
    if (nodes.size() > maximumNodes || edges.size() >= maximumNodes) {
        return std::nullopt;
    }
    for (const QJsonValue& element : nodes) {
        const QJsonObject object = element.toObject();
        RelayTopology::Node node;
        node.id = reader.string(object, QStringLiteral("id"));
        const std::optional<RelayTopology::Node::Role> role =
            relayTopologyRoleFromRaw(reader.string(object, QStringLiteral("role")));
        node.name = reader.string(object, QStringLiteral("name"));
        node.hostId = reader.optionalString(object, QStringLiteral("hostId"));
        node.connections = reader.integer(object, QStringLiteral("connections"));
        if (reader.failed || !role) {
            return std::nullopt;
        }
        node.role = *role;
        topology.nodes.append(std::move(node));
    }
    for (const QJsonValue& element : edges) {
        const QJsonObject object = element.toObject();
        RelayTopology::Edge edge{reader.string(object, QStringLiteral("from")),
                                 reader.string(object, QStringLiteral("to"))};
        if (reader.failed) {
            return std::nullopt;
        }
        topology.edges.append(std::move(edge));
    }
    return topology;
}

} // namespace

QString rawValue(RelayTopology::Node::Role role) {
    switch (role) {
    case RelayTopology::Node::Role::relay:
        return QStringLiteral("relay");
    case RelayTopology::Node::Role::host:
        return QStringLiteral("host");
    case RelayTopology::Node::Role::client:
        break;
    }
    return QStringLiteral("client");
}

std::optional<RelayTopology::Node::Role> relayTopologyRoleFromRaw(const QString& raw) {
    for (const auto role : {RelayTopology::Node::Role::relay, RelayTopology::Node::Role::host,
                            RelayTopology::Node::Role::client}) {
        if (rawValue(role) == raw) {
            return role;
        }
    }
    return std::nullopt;
}

bool RelayTopology::isValid() const {
    if (nodes.isEmpty() || nodes.size() > maximumNodes) {
        return false;
    }
    QSet<QString> ids;
    for (const Node& node : nodes) {
        if (ids.contains(node.id)) {
            return false;
        }
        ids.insert(node.id);
    }
    if (!ids.contains(selfNodeId)) {
        return false;
    }
    QStringList relays;
    for (const Node& node : nodes) {
        if (node.role == Node::Role::relay) {
            relays.append(node.id);
        }
    }
    if (relays != QStringList{relayId}) {
        return false;
    }
    if (generatedAt < 0) {
        return false;
    }
    if (selectedHostId && Graphemes::exceeds(*selectedHostId, 128)) {
        return false;
    }
    for (const Node& node : nodes) {
        if (node.id.isEmpty() || Graphemes::exceeds(node.id, 256) || Graphemes::exceeds(node.name, 96) ||
            (node.hostId && Graphemes::exceeds(*node.hostId, 128)) || node.connections < 1 ||
            node.connections > 1000000) {
            return false;
        }
    }
    if (edges.size() != nodes.size() - 1) {
        return false;
    }
    QSet<QString> sources;
    for (const Edge& edge : edges) {
        if (sources.contains(edge.from)) {
            return false;
        }
        sources.insert(edge.from);
    }
    for (const Edge& edge : edges) {
        if (edge.to != relayId || edge.from == relayId || !ids.contains(edge.from)) {
            return false;
        }
    }
    return true;
}

std::optional<RelayTopology> RelayTopology::decode(const QJsonValue& json) {
    if (!(json.isObject() || json.isArray()) || !isWritable(json)) {
        return std::nullopt;
    }
    const QJsonDocument document =
        json.isObject() ? QJsonDocument(json.toObject()) : QJsonDocument(json.toArray());
    const QByteArray text = document.toJson(QJsonDocument::Compact);
    if (text.size() > maximumJsonSize) {
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !parsed.isObject()) {
        return std::nullopt;
    }
    std::optional<RelayTopology> topology = read(parsed.object());
    if (!topology || !topology->isValid()) {
        return std::nullopt;
    }
    return topology;
}

std::optional<RelayTopology> RelayTopology::decode(const ControlMessage& message) {
    const MessagePackValue fields = MessagePackValue::fromMap(message.fields);
    qsizetype size = 0;
    if (!fitsJsonCap(fields, size)) {
        return std::nullopt;
    }
    return decode(toJson(fields));
}

} // namespace vl
