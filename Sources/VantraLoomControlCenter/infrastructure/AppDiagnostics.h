#pragma once

#include "Shared/profile/ConnectionSettings.h"
#include "platform/PlatformError.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace vl {

class SerialQueue;

// The application's diagnostic event log: named events with a few short string fields, one
// JSON line each, in daily files (UTC) under the logs folder, rotated by size, kept for today
// and the two days before, and exported as one text.
//
// Only allow-listed field keys reach the files, values are cut to 256 user-perceived
// characters and an "endpoint" keeps only scheme, host and port: that is what keeps
// passwords, codes, paths and queries out of the log.
class AppDiagnostics {
public:
    using Fields = QMap<QString, QString>;
    // The current time; called on the log's worker thread.
    using Clock = std::function<QDateTime()>;

    static constexpr qint64 defaultMaxBytes = 2 * 1024 * 1024;
    static constexpr int defaultSegments = 4;

    // The process-wide log in directory(), created on first use.
    static AppDiagnostics& shared();
    // The logs folder (Paths::logsDirectory()).
    static QString directory();

    // `maintenance` starts a timer that prunes the folder at once and every 60 seconds.
    AppDiagnostics(QString directory, qint64 maxBytes, int segments, Clock clock, bool maintenance);
    // Writes what is still queued, then stops the worker.
    ~AppDiagnostics();

    AppDiagnostics(const AppDiagnostics&) = delete;
    AppDiagnostics& operator=(const AppDiagnostics&) = delete;

    // Callable from any thread; returns at once. An invalid event name drops the event, a key
    // outside the allow-list drops that field; nothing is reported.
    void record(const QString& event, const Fields& fields = {});

    // The standard fields describing a profile: reduced endpoint, route and what is configured.
    static Fields connection(const ConnectionSettings& settings);
    // "domain" and "code" of an error, and of its underlying error when there is one.
    static Fields error(const PlatformError& error);

    // Every log file behind its header, taken after all writes queued before the call; fails with
    // PlatformFailure when the folder cannot be prepared or read, a file cannot be read, or the
    // last write failed.
    QFuture<QByteArray> contents();
    // contents() written atomically to `path` with mode 0600, off the log's worker thread.
    QFuture<void> exportTo(const QString& path);

    // Blocks until every event recorded before the call is written.
    void finishPendingWrites();

    const QString& directoryPath() const { return m_directory; }

    // The field keys that may reach the log.
    static const QStringList& allowedKeys();
    // The endpoint as logged: scheme://host:port, every part that cannot be read as "invalid".
    static QString reducedEndpoint(const QString& value);

private:
    void write(const QString& event, const Fields& fields);
    void prepare(const QDateTime& now);
    QStringList files() const;
    void rotate(const QString& dayFile);
    QByteArray readAll();

    QString m_directory;
    qint64 m_maxBytes;
    int m_segments;
    Clock m_clock;
    std::optional<PlatformError> m_failure; // worker thread only
    // Members, not function-local statics: the shared log drains its queue while static objects
    // are destroyed, and a static made after the log is destroyed before it.
    const QRegularExpression m_eventNamePattern;
    const QRegularExpression m_logFilePattern;
    const QSet<QString> m_allowedKeys;
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace vl
