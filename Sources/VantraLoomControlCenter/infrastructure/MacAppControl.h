#pragma once

#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace vl {

// The app-control socket: local programs of the same user (the companion tool above all) send
// one JSON request line per connection and get one JSON reply line from the installed handler.
// The server owns the socket and its checks (path, owner, a second running copy, the peer's user,
// size and time limits) and the envelope; the handler owns the actions. Main thread only.
class MacAppControl : public QObject {
    Q_OBJECT
public:
    // Answers one request (the whole decoded object, "version" included) with the reply's data,
    // or fails; the description of the failure becomes the reply's "error". Called on the main
    // thread; the returned future may finish later.
    using Handler = std::function<QFuture<QJsonObject>(const QJsonObject& request)>;

    static constexpr int maxConnections = 8;
    static constexpr qsizetype maxRequestBytes = 8192;
    static constexpr int ioTimeoutSeconds = 5;

    static MacAppControl& shared();
    // ~/.vantraloom/app-control.sock
    static QString defaultSocketPath();

    explicit MacAppControl(QObject* parent = nullptr);
    // Stops serving, waits for the background reads and writes, closes every descriptor.
    ~MacAppControl() override;

    const Handler& handler() const { return m_handler; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Opens the socket at `path` and serves. Does nothing when already serving. Throws
    // MacPeerFailure for every refusal of its own, and PlatformFailure when the folder cannot be
    // created or a stale socket cannot be removed; a failed start leaves nothing open.
    void start(const QString& path);
    // Stops serving and removes the socket file; connections in progress end without a reply.
    void stop();

    bool isServing() const { return m_notifier != nullptr; }
    int connectionCount() const { return static_cast<int>(m_connections.size()); }

private:
    struct Connection;

    void accept(int listening);
    void admit(int fd);
    void handleRequest(const QUuid& id, const std::optional<QByteArray>& request);
    void respond(const QUuid& id, const QJsonObject& reply);
    void finish(const QUuid& id);

    static std::optional<QByteArray> readRequest(int fd);
    static void writeResponse(int fd, const QByteArray& bytes);

    QSocketNotifier* m_notifier = nullptr; // present exactly while serving
    int m_listening = -1;
    QMap<QUuid, std::shared_ptr<Connection>> m_connections;
    std::optional<QString> m_path;
    Handler m_handler;
    // The blocking reads and writes, one at a time per connection, so at most maxConnections.
    QThreadPool m_io;
};

} // namespace vl
