#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

class QSocketNotifier;
class QTimer;

namespace vl {

// A child process on its own pseudo-terminal: the child is a session leader with the terminal
// as its controlling terminal, its output arrives through dataReceived, write() types into it,
// setWindowSize() tells it the new size (the kernel sends SIGWINCH), and finished() reports its
// exit once its output has been read.
//
// The terminal is read on a thread of its own, so a child that writes fast is read while the
// owner's thread draws; what was read waits in a queue of at most `queueLimit` bytes for the
// owner's thread, and while the queue is full the reader stops reading, so the child blocks on a
// full terminal instead of memory growing. dataReceived hands over at most `deliveryBudget` bytes
// per turn of the event loop, so painting and input keep their turns during a flood.
class LocalProcess : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype queueLimit = 1024 * 1024;
    static constexpr qsizetype deliveryBudget = 256 * 1024;

    explicit LocalProcess(QObject* parent = nullptr);
    // A child still running is hung up (SIGHUP to its process group) and reaped.
    ~LocalProcess() override;

    // Starts the program (found along the PATH of the given environment when it has no slash)
    // with the arguments, exactly that environment (TERM is added when it has none) and the
    // working folder. False, with errorString(), when the child could not be started; nothing
    // is reported through finished() then.
    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
               const QString& workingDirectory, int columns, int rows);

    bool isRunning() const { return m_pid > 0 && !m_exited; }
    pid_t pid() const { return m_pid; }
    QString errorString() const { return m_error; }

    // Bytes for the child, written in order; what the terminal cannot take yet is kept.
    void write(const QByteArray& bytes);
    void setWindowSize(int columns, int rows);
    // Hangs the child up (SIGHUP to its process group); one that ignores it is killed after a
    // grace period. The exit is reported through finished() as usual.
    void terminate();

    // The exit code after finished(); absent when the child was ended by a signal.
    std::optional<int> exitCode() const { return m_exitCode; }
    int exitSignal() const { return m_exitSignal; }

    // Bytes read from the terminal and not yet handed over; at most queueLimit and one read more.
    qsizetype queuedBytes() const;
    // The queue is full and the reader waits for the owner to take from it.
    bool isReadingPaused() const;

signals:
    void dataReceived(const QByteArray& bytes);
    // The child ended and its output has been delivered. exitCode is absent when a signal ended it.
    void finished(std::optional<int> exitCode);

private:
    // The reader thread's side.
    void readLoop();
    // Hands over queued output, at most `budget` bytes; false when this object was destroyed meanwhile.
    bool deliver(qsizetype budget);
    void outputReady();
    void drainAfterExit();
    void stopReader();
    void writePending();
    void checkExit();
    void finish();
    void closeMaster();
    bool reap(bool block);

    pid_t m_pid = -1;
    int m_master = -1;
    int m_pidfd = -1;
    bool m_exited = false;
    bool m_outputClosed = false;
    bool m_finished = false;
    std::optional<int> m_exitCode;
    int m_exitSignal = 0;
    QString m_error;
    QByteArray m_writeBuffer;

    // Shared with the reader thread, under m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_spaceAvailable;
    std::deque<QByteArray> m_queue;
    qsizetype m_queued = 0;
    bool m_readerWaitingForSpace = false;
    bool m_readerEnded = false; // the other side is closed, or the reader was stopped
    bool m_stopReader = false;
    std::thread m_reader;
    int m_readySignal = -1; // eventfd: output is queued (reader to owner)
    int m_stopSignal = -1;  // eventfd: stop reading (owner to reader)

    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QSocketNotifier* m_exitNotifier = nullptr;
    QTimer* m_exitPoll = nullptr;
    QTimer* m_drainGrace = nullptr;
    QTimer* m_killTimer = nullptr;
};

} // namespace vl
