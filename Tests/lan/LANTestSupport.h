#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

namespace vl::test {

// Runs the event loop until `done` holds or `limitMs` passes; returns whether it holds.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// A stand-in for the bundled runtime: "node" is a shell script that keeps the configuration line
// and its environment beside itself, prints the lines of "events", and then waits for its input to
// close (or, with "ignore-term", ignores SIGTERM, says so in "trapped" and never ends by itself;
// with "exit-now", exits right after the events).
class FakeRuntime {
public:
    FakeRuntime() {
        QDir(path()).mkpath(QStringLiteral("package/dist"));
        write(QStringLiteral("package/dist/cli.js"), "");
        write(QStringLiteral("node"),
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "IFS= read -r line\n"
              "printf '%s\\n' \"$line\" > \"$dir/config.json\"\n"
              "env > \"$dir/env.txt\"\n"
              "[ -f \"$dir/ignore-term\" ] && trap '' TERM && : > \"$dir/trapped\"\n"
              "[ -f \"$dir/events\" ] && cat \"$dir/events\"\n"
              "[ -f \"$dir/exit-now\" ] && exit 3\n"
              "if [ -f \"$dir/ignore-term\" ]; then while :; do sleep 0.05; done; fi\n"
              "cat > /dev/null\n");
        QFile::setPermissions(path() + QStringLiteral("/node"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString path() const { return m_dir.path(); }

    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(path() + QLatin1Char('/') + name);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }
    void events(const QList<QByteArray>& lines) const {
        write(QStringLiteral("events"), lines.join('\n') + '\n');
    }

    QByteArray read(const QString& name) const {
        QFile file(path() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Waits until a child has set itself to ignore SIGTERM (false when none does), and takes the
    // mark away for the next child.
    bool trapped() const {
        if (!waitUntil([this] { return QFile::exists(path() + QStringLiteral("/trapped")); }))
            return false;
        return QFile::remove(path() + QStringLiteral("/trapped"));
    }
    // The configuration line the child received, once it has written it.
    QJsonObject configuration() const {
        waitUntil([this] { return read(QStringLiteral("config.json")).endsWith('\n'); });
        return QJsonDocument::fromJson(read(QStringLiteral("config.json"))).object();
    }

private:
    QTemporaryDir m_dir;
};

inline QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline const QString& pairingLink() {
    static const QString link = QStringLiteral(
        "vantraloom://pair?v=1&relay=ws://192.168.1.20:8443&mode=direct&secret=s3cret&host=H1");
    return link;
}

// A valid relay topology with `hosts` Hosts and `clients` clients, the first Host being this computer.
inline QJsonObject topologyJSON(int hosts, int clients) {
    QJsonArray nodes{QJsonObject{{"id", "relay"}, {"role", "relay"}, {"name", "Relay"}, {"connections", 1}}};
    QJsonArray edges;
    for (int i = 0; i < hosts; ++i) {
        const QString id = QStringLiteral("host-%1").arg(i);
        nodes.append(QJsonObject{{"id", id},
                                 {"role", "host"},
                                 {"name", QStringLiteral("电脑 %1").arg(i + 1)},
                                 {"hostId", QStringLiteral("H%1").arg(i + 1)},
                                 {"connections", i + 1}});
        edges.append(QJsonObject{{"from", id}, {"to", "relay"}});
    }
    for (int i = 0; i < clients; ++i) {
        const QString id = QStringLiteral("client-%1").arg(i);
        nodes.append(QJsonObject{{"id", id},
                                 {"role", "client"},
                                 {"name", QStringLiteral("Client %1").arg(i + 1)},
                                 {"connections", 1}});
        edges.append(QJsonObject{{"from", id}, {"to", "relay"}});
    }
    return QJsonObject{{"relayId", "relay"}, {"selfNodeId", hosts > 0 ? "host-0" : "relay"},
                       {"generatedAt", 1},   {"nodes", nodes},
                       {"edges", edges},     {"truncated", false}};
}

} // namespace vl::test
