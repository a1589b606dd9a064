#include "Shared/transport/DirectTCPStream.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vl {

// Owns one socket number. The stream and both readiness notifiers hold it, so the number is closed
// only after neither notifier can deliver another event for it.
struct DirectTCPStream::Descriptor {
    explicit Descriptor(int fd) : value(fd) {}
    ~Descriptor() { ::close(value); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int value;
};

// The resolver runs on a pool thread and must not post to a stream that is gone: the stream
// clears `context` under the lock when it is destroyed, and queued results for a destroyed
// context are dropped by Qt.
struct DirectTCPStream::ResolveToken {
    QMutex mutex;
    DirectTCPStream* context = nullptr;
};

namespace {

void releaseNotifier(QSocketNotifier*& notifier) {
    if (notifier) {
        notifier->setEnabled(false);
        QObject::disconnect(notifier, &QSocketNotifier::activated, nullptr, nullptr);
        // It may be the one whose signal is being handled right now.
        notifier->deleteLater();
        notifier = nullptr;
    }
}

} // namespace

DirectTCPStream::DirectTCPStream(QObject* parent)
    : QObject(parent), m_lastError(ECONNREFUSED), m_buffer(receiveBufferSize, '\0'),
      m_token(std::make_shared<ResolveToken>()) {
    m_token->context = this;
}

DirectTCPStream::~DirectTCPStream() {
    {
        QMutexLocker lock(&m_token->mutex);
        m_token->context = nullptr;
    }
    detach();
}

void DirectTCPStream::open(const QString& host, quint16 port, OpenCompletion completion) {
    if (m_phase != Phase::idle) {
        return;
    }
    m_phase = Phase::resolving;
    m_opened = std::move(completion);
    const QByteArray hostBytes = host.toUtf8();
    const QByteArray portText = QByteArray::number(port);
    std::shared_ptr<ResolveToken> token = m_token;
    QThreadPool::globalInstance()->start([token, hostBytes, portText] {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        Resolution result;
        result.code = ::getaddrinfo(hostBytes.constData(), portText.constData(), &hints, &list);
        if (result.code == 0) {
            for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
                if (entry->ai_addr && entry->ai_addrlen > 0) {
                    result.addresses.emplace_back(reinterpret_cast<const char*>(entry->ai_addr),
                                                  static_cast<qsizetype>(entry->ai_addrlen));
                }
            }
            ::freeaddrinfo(list);
        }
        QMutexLocker lock(&token->mutex);
        if (DirectTCPStream* stream = token->context) {
            QMetaObject::invokeMethod(
                stream, [stream, result] { stream->resolved(result); }, Qt::QueuedConnection);
        }
    });
}

void DirectTCPStream::resolved(const Resolution& result) {
    if (m_phase != Phase::resolving) {
        return; // closed while the resolver ran
    }
    if (result.code != 0) {
        failOpening(OpenFailure::resolve(result.code));
        return;
    }
    if (result.addresses.empty()) {
        failOpening(OpenFailure::resolve(EAI_NONAME));
        return;
    }
    m_addresses.assign(result.addresses.begin(), result.addresses.end());
    m_phase = Phase::connecting;
    tryNextAddress();
}

void DirectTCPStream::tryNextAddress() {
    for (;;) {
        detach();
        if (m_addresses.empty()) {
            failOpening(OpenFailure::connect(m_lastError));
            return;
        }
        const QByteArray address = m_addresses.front();
        m_addresses.pop_front();
        const auto* sa = reinterpret_cast<const sockaddr*>(address.constData());
        const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            m_lastError = errno;
            continue;
        }
        auto descriptor = std::make_shared<Descriptor>(fd);
        // Linux has no per-socket SIGPIPE switch; every send passes MSG_NOSIGNAL instead.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            m_lastError = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        if (::connect(fd, sa, static_cast<socklen_t>(address.size())) == 0) {
            attach(std::move(descriptor));
            declareOpen();
            return;
        }
        if (errno == EINPROGRESS) {
            attach(std::move(descriptor));
            setWriting(true);
            return;
        }
        m_lastError = errno;
    }
}

void DirectTCPStream::attach(std::shared_ptr<Descriptor> descriptor) {
    const int fd = descriptor->value;
    m_descriptor = std::move(descriptor);
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
    for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
        notifier->setEnabled(false);
        // The connection owns a reference that is released only when the notifier is destroyed.
        connect(notifier, &QObject::destroyed, [keep = m_descriptor] { Q_UNUSED(keep); });
    }
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this, fd] { readable(fd); });
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this, fd] { writable(fd); });
    m_reading = false;
    m_writing = false;
}

void DirectTCPStream::detach() {
    releaseNotifier(m_readNotifier);
    releaseNotifier(m_writeNotifier);
    m_reading = false;
    m_writing = false;
    m_descriptor.reset();
}

void DirectTCPStream::setWriting(bool writing) {
    if (m_writeNotifier && writing != m_writing) {
        m_writing = writing;
        m_writeNotifier->setEnabled(writing);
    }
}

void DirectTCPStream::setReading(bool reading) {
    if (m_phase == Phase::open && m_readNotifier && reading != m_reading) {
        m_reading = reading;
        m_readNotifier->setEnabled(reading);
    }
}

void DirectTCPStream::writable(int fd) {
    if (!m_descriptor || m_descriptor->value != fd) {
        return; // an abandoned attempt
    }
    switch (m_phase) {
    case Phase::open:
        flush();
        return;
    case Phase::connecting: {
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
            pending = errno;
        }
        if (pending != 0) {
            m_lastError = pending;
            tryNextAddress();
            return;
        }
        setWriting(false);
        declareOpen();
        return;
    }
    default:
        setWriting(false);
        return;
    }
}

void DirectTCPStream::declareOpen() {
    m_addresses.clear();
    m_phase = Phase::open;
    OpenCompletion opened = std::exchange(m_opened, nullptr);
    if (opened) {
        opened(std::nullopt);
    }
}

void DirectTCPStream::failOpening(OpenFailure failure) {
    m_phase = Phase::closed;
    m_addresses.clear();
    detach();
    OpenCompletion opened = std::exchange(m_opened, nullptr);
    if (opened) {
        opened(failure);
    }
}

void DirectTCPStream::readable(int fd) {
    if (m_phase != Phase::open || !m_descriptor || m_descriptor->value != fd) {
        return;
    }
    const ssize_t n = ::recv(fd, m_buffer.data(), static_cast<size_t>(m_buffer.size()), 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        fail(PlatformError::posix(errno));
        return;
    }
    if (n == 0) {
        end(std::nullopt);
        return;
    }
    if (onReceive) {
        onReceive(QByteArray(m_buffer.constData(), static_cast<qsizetype>(n)));
    }
}

void DirectTCPStream::fail(const PlatformError& error) {
    if (m_phase != Phase::open) {
        return;
    }
    m_phase = Phase::closed;
    detach();
    failPendingWrites(error);
    if (onEnd) {
        onEnd(error);
    }
}

void DirectTCPStream::end(std::optional<PlatformError> error) {
    if (m_phase != Phase::open) {
        return;
    }
    m_phase = Phase::closed;
    detach();
    failPendingWrites(error ? *error : PlatformError::posix(EPIPE));
    if (onEnd) {
        onEnd(error);
    }
}

void DirectTCPStream::write(const QByteArray& bytes, WriteCompletion completion) {
    if (m_phase != Phase::open) {
        if (completion) {
            completion(PlatformError::posix(ENOTCONN));
        }
        return;
    }
    if (m_outbound.isEmpty()) {
        m_outbound = bytes; // shares the caller's buffer instead of copying it
    } else {
        m_outbound.append(bytes);
    }
    m_queuedBytes += bytes.size();
    m_completions.push_back({m_queuedBytes, std::move(completion)});
    flush();
}

void DirectTCPStream::flush() {
    if (m_phase != Phase::open || !m_descriptor) {
        return;
    }
    const int fd = m_descriptor->value;
    while (m_outboundOffset < m_outbound.size()) {
        const ssize_t n = ::send(fd, m_outbound.constData() + m_outboundOffset,
                                 static_cast<size_t>(m_outbound.size() - m_outboundOffset), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            fail(PlatformError::posix(errno));
            return;
        }
        if (n == 0) {
            break;
        }
        m_outboundOffset += n;
        m_sentBytes += n;
    }
    if (m_outboundOffset >= m_outbound.size()) {
        m_outbound.clear();
        m_outboundOffset = 0;
    } else if (m_outboundOffset >= receiveBufferSize) {
        m_outbound.remove(0, m_outboundOffset);
        m_outboundOffset = 0;
    }
    setWriting(!m_outbound.isEmpty());

    std::vector<WriteCompletion> done;
    while (!m_completions.empty() && m_completions.front().end <= m_sentBytes) {
        done.push_back(std::move(m_completions.front().handler));
        m_completions.pop_front();
    }
    for (WriteCompletion& handler : done) {
        if (handler) {
            handler(std::nullopt);
        }
    }
}

void DirectTCPStream::failPendingWrites(const PlatformError& error) {
    std::deque<PendingWrite> taken = std::exchange(m_completions, {});
    m_outbound.clear();
    m_outboundOffset = 0;
    for (PendingWrite& pending : taken) {
        if (pending.handler) {
            pending.handler(error);
        }
    }
}

void DirectTCPStream::close() {
    if (m_phase == Phase::closed) {
        return;
    }
    m_phase = Phase::closed;
    m_opened = nullptr;
    m_addresses.clear();
    detach();
    failPendingWrites(PlatformError::posix(ECANCELED));
}

int DirectTCPStream::takeDescriptor() {
    if (m_phase != Phase::open || !m_descriptor) {
        return -1;
    }
    // A duplicate: the stream's own number closes only once its notifiers are gone.
    const int fd = ::fcntl(m_descriptor->value, F_DUPFD_CLOEXEC, 0);
    close();
    return fd;
}

} // namespace vl
