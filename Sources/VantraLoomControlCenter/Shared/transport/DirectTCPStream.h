#pragma once

#include "platform/PlatformError.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace vl {

// One non-blocking TCP client connection driven entirely on its owner's thread: the host name is
// resolved off-thread, the resolved addresses are tried one after the other, then bytes move
// through a send queue with a completion per write and a single 64 KiB receive buffer whose reads
// the owner can pause for back-pressure.
//
// Every operation must be called on the thread the stream lives on; every callback (the open
// completion, onReceive, onEnd and write completions) runs there, synchronously inside the
// stream's own processing. The stream has no time-out: its owner keeps one and calls close().
class DirectTCPStream : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, resolving, connecting, open, closed };

    // Why opening failed: the resolver's code, or the errno of the last address tried.
    struct OpenFailure {
        enum class Kind { resolve, connect };
        Kind kind = Kind::connect;
        int code = 0;

        static OpenFailure resolve(int resolverCode) { return {Kind::resolve, resolverCode}; }
        static OpenFailure connect(int errnoValue) { return {Kind::connect, errnoValue}; }
        friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
    };

    // No failure means the connection is open.
    using OpenCompletion = std::function<void(std::optional<OpenFailure>)>;
    using WriteCompletion = std::function<void(std::optional<PlatformError>)>;

    static constexpr qsizetype receiveBufferSize = 65536;

    explicit DirectTCPStream(QObject* parent = nullptr);
    ~DirectTCPStream() override;

    // Each chunk read from the socket.
    std::function<void(const QByteArray&)> onReceive;
    // Once, when an open connection ends by itself: no error for an orderly end of stream, a POSIX
    // error when a read or send fails. Not called by close() nor for a connection that never opened.
    std::function<void(std::optional<PlatformError>)> onEnd;

    // Host name or address literal without brackets. Acts only in phase idle; the completion runs
    // once, unless close() comes first.
    void open(const QString& host, quint16 port, OpenCompletion completion);
    // Queues bytes; the completion gets no error once every byte of this write is in the socket, or
    // the error that ended the stream. Outside phase open it fails at once with ENOTCONN.
    void write(const QByteArray& bytes, WriteCompletion completion);
    // Reading is off until the owner switches it on once the connection is open.
    void setReading(bool reading);
    // Ends the stream from the owner's side; pending writes fail with ECANCELED, no callback else.
    void close();
    // Hands the open connection's socket over to a new owner (which must close it) and closes the
    // stream: another socket layer can then run over a connection opened here. -1 outside phase
    // open or when the number cannot be duplicated.
    int takeDescriptor();

    Phase phase() const { return m_phase; }
    bool isReading() const { return m_reading; }
    qint64 queuedBytes() const { return m_queuedBytes; }
    qint64 sentBytes() const { return m_sentBytes; }

private:
    struct Descriptor;
    struct ResolveToken;
    struct Resolution {
        int code = 0;
        std::vector<QByteArray> addresses;
    };
    struct PendingWrite {
        qint64 end = 0;
        WriteCompletion handler;
    };

    void resolved(const Resolution& result);
    void tryNextAddress();
    void attach(std::shared_ptr<Descriptor> descriptor);
    void detach();
    void setWriting(bool writing);
    void writable(int fd);
    void readable(int fd);
    void declareOpen();
    void failOpening(OpenFailure failure);
    void end(std::optional<PlatformError> error);
    void fail(const PlatformError& error);
    void flush();
    void failPendingWrites(const PlatformError& error);

    Phase m_phase = Phase::idle;
    std::shared_ptr<Descriptor> m_descriptor;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    bool m_reading = false;
    bool m_writing = false;
    std::deque<QByteArray> m_addresses;
    int m_lastError;
    OpenCompletion m_opened;
    QByteArray m_outbound;
    qsizetype m_outboundOffset = 0;
    qint64 m_queuedBytes = 0;
    qint64 m_sentBytes = 0;
    std::deque<PendingWrite> m_completions;
    QByteArray m_buffer;
    std::shared_ptr<ResolveToken> m_token;
};

} // namespace vl
