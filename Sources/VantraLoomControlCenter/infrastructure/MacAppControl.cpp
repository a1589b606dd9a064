#include "infrastructure/MacAppControl.h"

#include "peer/MacPeerFailure.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/JsonWriter.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vl {

namespace {

const QString unsupportedText = QStringLiteral("Unsupported App control request");

QJsonObject failureReply(const QString& text) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

bool versionIsOne(const QJsonObject& request) {
    const QJsonValue version = request.value(QStringLiteral("version"));
    return version.isDouble() && version.toDouble() == 1.0;
}

} // namespace

struct MacAppControl::Connection {
    int fd = -1;
    bool cancelled = false;
    // The read or write in flight, so the destructor can wait for it before closing the descriptor.
    QFuture<void> io;
};

MacAppControl& MacAppControl::shared() {
    static MacAppControl* instance = new MacAppControl(); // lives until the process ends
    return *instance;
}

QString MacAppControl::defaultSocketPath() {
    return Paths::vantraloomDirectory() + QStringLiteral("/app-control.sock");
}

MacAppControl::MacAppControl(QObject* parent) : QObject(parent) {
    m_io.setMaxThreadCount(maxConnections);
}

MacAppControl::~MacAppControl() {
    stop();
    for (const auto& connection : std::as_const(m_connections)) {
        connection->io.waitForFinished();
        ::close(connection->fd);
    }
    m_connections.clear();
    m_io.waitForDone();
}

void MacAppControl::start(const QString& path) {
    if (m_notifier) {
        return;
    }
    FileManager::createDirectory(QFileInfo(path).absolutePath(), 0700);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encodedPath = QFile::encodeName(path);
    if (encodedPath.size() + 1 > static_cast<qsizetype>(sizeof address.sun_path)) {
        throw MacPeerFailure(QStringLiteral("App 控制路径过长。"));
    }
    std::memcpy(address.sun_path, encodedPath.constData(), static_cast<size_t>(encodedPath.size()));

    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        throw MacPeerFailure(QStringLiteral("无法创建 App 控制接口。"));
    }
    auto fail = [listening](const QString& text) {
        ::close(listening);
        throw MacPeerFailure(text);
    };

    struct stat target {};
    if (::stat(encodedPath.constData(), &target) == 0) {
        // Only a socket of this user is ours to probe or replace; a symbolic link never is,
        // whatever it points to.
        struct stat entry {};
        if (::lstat(encodedPath.constData(), &entry) != 0 || entry.st_uid != ::getuid() ||
            !S_ISSOCK(entry.st_mode)) {
            fail(QStringLiteral("App 控制路径已被其他文件占用。"));
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) {
            fail(QStringLiteral("无法检查已有 App。"));
        }
        const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int probeError = result == 0 ? 0 : errno;
        ::close(probe);
        if (probeError != ECONNREFUSED) {
            fail(QStringLiteral("另一份 App 已提供控制接口。"));
        }
        // Nothing listens: a socket left by a run that ended without cleaning up.
        try {
            FileManager::removeItem(path);
        } catch (...) {
            ::close(listening);
            throw;
        }
    }

    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(QStringLiteral("无法绑定 App 控制接口。"));
    }
    const int flags = ::fcntl(listening, F_GETFL);
    if (::chmod(encodedPath.constData(), 0600) != 0 || ::listen(listening, maxConnections) != 0 ||
        flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::unlink(encodedPath.constData());
        fail(QStringLiteral("无法保护 App 控制接口。"));
    }

    m_listening = listening;
    m_notifier = new QSocketNotifier(listening, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this, listening] { accept(listening); });
    m_path = path;
}

void MacAppControl::stop() {
    if (m_notifier) {
        delete m_notifier;
        m_notifier = nullptr;
        ::close(m_listening);
        m_listening = -1;
    }
    if (m_path) {
        ::unlink(QFile::encodeName(*m_path).constData());
        m_path.reset();
    }
    for (const auto& connection : std::as_const(m_connections)) {
        // The connection's own task closes the descriptor once the read, the handler or the
        // write it is waiting for has returned; shutting down wakes a blocked read or write.
        connection->cancelled = true;
        ::shutdown(connection->fd, SHUT_RDWR);
    }
}

void MacAppControl::accept(int listening) {
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // EAGAIN: nothing pending any more
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (m_connections.size() >= maxConnections ||
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
            peer.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        admit(fd);
    }
}

void MacAppControl::admit(int fd) {
    // Reads and writes below wait for data, bounded by the two time-outs; the descriptor is made
    // blocking explicitly rather than trusting what accept hands down from the listening socket.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    const timeval timeout{ioTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    const QUuid id = QUuid::createUuid();
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    m_connections.insert(id, connection);

    const QFuture<std::optional<QByteArray>> read = QtConcurrent::run(&m_io, &MacAppControl::readRequest, fd);
    connection->io = QFuture<void>(read);
    auto* watcher = new QFutureWatcher<std::optional<QByteArray>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, id, watcher] {
        watcher->deleteLater();
        handleRequest(id, watcher->future().result());
    });
    watcher->setFuture(read);
}

void MacAppControl::handleRequest(const QUuid& id, const std::optional<QByteArray>& request) {
    const std::shared_ptr<Connection> connection = m_connections.value(id);
    if (!connection) {
        return;
    }
    if (connection->cancelled || !request) {
        finish(id);
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*request, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        respond(id, failureReply(parseError.errorString()));
        return;
    }
    const QJsonObject object = document.object();
    if (!document.isObject() || object.isEmpty() || !versionIsOne(object) || !m_handler) {
        respond(id, failureReply(unsupportedText));
        return;
    }

    QFuture<QJsonObject> answer;
    try {
        answer = m_handler(object);
    } catch (...) {
        respond(id, failureReply(Error::describe(std::current_exception())));
        return;
    }
    auto* watcher = new QFutureWatcher<QJsonObject>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, id, watcher] {
        watcher->deleteLater();
        QFuture<QJsonObject> future = watcher->future();
        try {
            future.waitForFinished(); // rethrows the handler's failure
            if (future.resultCount() > 0) {
                respond(id,
                        QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("data"), future.result()}});
            } else {
                respond(id, failureReply(unsupportedText));
            }
        } catch (...) {
            respond(id, failureReply(Error::describe(std::current_exception())));
        }
    });
    watcher->setFuture(answer);
}

void MacAppControl::respond(const QUuid& id, const QJsonObject& reply) {
    const std::shared_ptr<Connection> connection = m_connections.value(id);
    if (!connection) {
        return;
    }
    std::optional<QByteArray> bytes = connection->cancelled ? std::nullopt : JsonWriter::write(reply);
    if (!bytes) {
        finish(id);
        return;
    }
    bytes->append('\n');
    const QFuture<void> write =
        QtConcurrent::run(&m_io, &MacAppControl::writeResponse, connection->fd, *bytes);
    connection->io = write;
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, id, watcher] {
        watcher->deleteLater();
        finish(id);
    });
    watcher->setFuture(write);
}

void MacAppControl::finish(const QUuid& id) {
    if (const std::shared_ptr<Connection> connection = m_connections.take(id)) {
        ::close(connection->fd);
    }
}

std::optional<QByteArray> MacAppControl::readRequest(int fd) {
    QByteArray buffer;
    char chunk[2048];
    for (;;) {
        if (buffer.size() > maxRequestBytes) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 1) {
            return std::nullopt; // end of stream, error or the receive time-out
        }
        buffer.append(chunk, n);
        const qsizetype newline = buffer.indexOf('\n');
        if (newline >= 0) {
            if (newline > maxRequestBytes) {
                return std::nullopt;
            }
            return buffer.left(newline);
        }
    }
}

void MacAppControl::writeResponse(int fd, const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the application.
        const ssize_t n =
            ::send(fd, bytes.constData() + offset, static_cast<size_t>(bytes.size() - offset), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 1) {
            return;
        }
        offset += n;
    }
}

} // namespace vl
