#include "infrastructure/AppDiagnostics.h"

#include "platform/FileManager.h"
#include "platform/Graphemes.h"
#include "platform/JsonWriter.h"
#include "platform/Paths.h"
#include "platform/PlatformFailure.h"
#include "platform/SerialQueue.h"
#include "platform/URLComponents.h"
#include "platform/UnicodeText.h"

#include <QFile>
#include <QJsonObject>
#include <QPromise>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl {

namespace {

constexpr int valueLimit = 256;
constexpr qint64 retentionSeconds = 172800; // the two days before today

QString timeText(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Links are not the log's own files (listing skips them too): they are looked at, never through.
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(encoded(path).constData(), &st) == 0;
}

} // namespace

const QStringList& AppDiagnostics::allowedKeys() {
    static const QStringList keys = {
        QStringLiteral("attempt"),
        QStringLiteral("endpoint"),
        QStringLiteral("mode"),
        QStringLiteral("stage"),
        QStringLiteral("domain"),
        QStringLiteral("code"),
        QStringLiteral("closeCode"),
        QStringLiteral("cause"),
        QStringLiteral("underlyingDomain"),
        QStringLiteral("underlyingCode"),
        QStringLiteral("hostConfigured"),
        QStringLiteral("passwordConfigured"),
        QStringLiteral("tlsPinConfigured"),
        QStringLiteral("count"),
        QStringLiteral("durationMs"),
        QStringLiteral("pid"),
        QStringLiteral("port"),
        QStringLiteral("address"),
        QStringLiteral("source"),
        QStringLiteral("signal"),
        QStringLiteral("status"),
        QStringLiteral("version"),
        QStringLiteral("build"),
        QStringLiteral("protocol"),
        QStringLiteral("step"),
        QStringLiteral("httpStatus"),
        QStringLiteral("serviceIdentified"),
        QStringLiteral("proxy"),
        QStringLiteral("transport"),
    };
    return keys;
}

AppDiagnostics& AppDiagnostics::shared() {
    static AppDiagnostics instance(
        directory(), defaultMaxBytes, defaultSegments, [] { return QDateTime::currentDateTimeUtc(); }, true);
    return instance;
}

QString AppDiagnostics::directory() {
    return Paths::logsDirectory();
}

AppDiagnostics::AppDiagnostics(QString directory, qint64 maxBytes, int segments, Clock clock,
                               bool maintenance)
    : m_directory(std::move(directory)), m_maxBytes(maxBytes), m_segments(segments),
      m_clock(std::move(clock)), m_eventNamePattern(QStringLiteral("^[a-zA-Z0-9_.-]{1,80}$")),
      m_logFilePattern(QStringLiteral("^vantraloom-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log(?:\\.[1-9][0-9]*)?$")),
      m_allowedKeys(allowedKeys().cbegin(), allowedKeys().cend()),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("dev.vantraloom.diagnostics"))) {
    // The shared log writes what is still queued while static objects are destroyed, and those
    // made after it go first: Qt's calendars, behind every date text, are made on first use, so
    // they are made here, before the log is complete. Without them a late event's day would be
    // empty, and pruning would delete every log file as one dated after today.
    timeText(QDateTime::currentDateTimeUtc());
    if (maintenance) {
        m_queue->setTimer(std::chrono::seconds(60), [this] {
            try {
                prepare(m_clock());
            } catch (const PlatformFailure& failure) {
                m_failure = failure.error();
            }
        });
    }
}

AppDiagnostics::~AppDiagnostics() {
    // The queue's tasks use this object: they must all have run before any member goes.
    m_queue.reset();
}

void AppDiagnostics::record(const QString& event, const Fields& fields) {
    if (!m_eventNamePattern.match(event).hasMatch()) {
        return;
    }
    Fields kept;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (m_allowedKeys.contains(it.key())) {
            kept.insert(it.key(), Graphemes::cut(it.value(), valueLimit));
        }
    }
    if (const auto endpoint = fields.constFind(QStringLiteral("endpoint")); endpoint != fields.cend()) {
        kept.insert(QStringLiteral("endpoint"), reducedEndpoint(endpoint.value()));
    }
    m_queue->async([this, event, kept] { write(event, kept); });
}

QString AppDiagnostics::reducedEndpoint(const QString& value) {
    const std::optional<URLComponents> url = URLComponents::fromString(value);
    const std::optional<QString> scheme = url ? url->scheme() : std::nullopt;
    std::optional<QString> host = url ? url->host() : std::nullopt;
    if (host && host->isEmpty()) {
        host.reset();
    }
    const std::optional<int> port = url ? url->port() : std::nullopt;
    const int shownPort = port ? *port : (scheme == QLatin1String("wss") ? 443 : 80);
    return (scheme ? *scheme : QStringLiteral("invalid")) + QStringLiteral("://") +
           (host ? *host : QStringLiteral("invalid")) + QLatin1Char(':') + QString::number(shownPort);
}

AppDiagnostics::Fields AppDiagnostics::connection(const ConnectionSettings& settings) {
    const auto flag = [](const QString& value) {
        return value.isEmpty() ? QStringLiteral("false") : QStringLiteral("true"); // nothing is trimmed
    };
    return Fields{
        {QStringLiteral("endpoint"), reducedEndpoint(settings.relayURL)},
        {QStringLiteral("mode"),
         settings.isDirectConnection() ? QStringLiteral("direct") : QStringLiteral("relay")},
        {QStringLiteral("hostConfigured"), flag(settings.hostID)},
        {QStringLiteral("passwordConfigured"), flag(settings.secret)},
        {QStringLiteral("tlsPinConfigured"), flag(settings.tlsFingerprint)},
    };
}

AppDiagnostics::Fields AppDiagnostics::error(const PlatformError& error) {
    Fields fields{{QStringLiteral("domain"), error.domain()},
                  {QStringLiteral("code"), QString::number(error.code())}};
    if (const PlatformError* underlying = error.underlying()) {
        fields.insert(QStringLiteral("underlyingDomain"), underlying->domain());
        fields.insert(QStringLiteral("underlyingCode"), QString::number(underlying->code()));
    }
    return fields;
}

void AppDiagnostics::write(const QString& event, const Fields& fields) {
    const QDateTime now = m_clock();
    try {
        prepare(now);
    } catch (const PlatformFailure& failure) {
        m_failure = failure.error();
        return;
    }
    const QString time = timeText(now);
    QJsonObject fieldObject;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        QString value = it.value();
        value.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
        fieldObject.insert(it.key(), value);
    }
    const QJsonObject line{{QStringLiteral("event"), event},
                           {QStringLiteral("fields"), fieldObject},
                           {QStringLiteral("pid"), static_cast<qint64>(::getpid())},
                           {QStringLiteral("time"), time}};
    std::optional<QByteArray> bytes = JsonWriter::write(line, {.sortedKeys = true});
    if (!bytes) {
        m_failure = PlatformError::posix(EINVAL);
        return;
    }
    bytes->append('\n');

    const QString dayFile =
        m_directory + QStringLiteral("/vantraloom-") + time.left(10) + QStringLiteral(".log");
    const QByteArray dayPath = encoded(dayFile);
    struct stat st {};
    const qint64 size = ::lstat(dayPath.constData(), &st) == 0 ? st.st_size : 0;
    if (size + bytes->size() > m_maxBytes) {
        try {
            rotate(dayFile);
        } catch (const PlatformFailure& failure) {
            m_failure = failure.error();
            return;
        }
    }
    // O_APPEND with one write call: the line lands whole at the end, even if another process
    // appends to the same file. A link planted under the day's name is not followed.
    const int fd = ::open(dayPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_failure = PlatformError::posix(errno);
        return;
    }
    const ssize_t written = ::write(fd, bytes->constData(), static_cast<size_t>(bytes->size()));
    const int writeError = errno;
    ::close(fd);
    if (written != bytes->size()) {
        m_failure = PlatformError::posix(written < 0 ? writeError : EIO);
        return;
    }
    m_failure.reset();
}

void AppDiagnostics::prepare(const QDateTime& now) {
    FileManager::createDirectory(m_directory, 0700);
    if (::chmod(encoded(m_directory).constData(), 0700) != 0) {
        throw PlatformFailure::fromErrno();
    }
    const QString cutoff = timeText(now.addSecs(-retentionSeconds)).left(10);
    const QString today = timeText(now).left(10);
    for (const QString& name : files()) {
        const QString day = name.mid(11, 10);
        if (day < cutoff || day > today) {
            if (::unlink(encoded(m_directory + QLatin1Char('/') + name).constData()) != 0) {
                throw PlatformFailure::fromErrno();
            }
        }
    }
}

QStringList AppDiagnostics::files() const {
    DIR* dir = ::opendir(encoded(m_directory).constData());
    if (!dir) {
        throw PlatformFailure::fromErrno();
    }
    QStringList names;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!m_logFilePattern.match(name).hasMatch()) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        names.append(name);
    }
    ::closedir(dir);
    return names;
}

void AppDiagnostics::rotate(const QString& dayFile) {
    for (int i = m_segments - 1; i >= 1; --i) {
        const QString target = dayFile + QLatin1Char('.') + QString::number(i);
        if (exists(target) && ::unlink(encoded(target).constData()) != 0) {
            throw PlatformFailure::fromErrno();
        }
        const QString source = i == 1 ? dayFile : dayFile + QLatin1Char('.') + QString::number(i - 1);
        if (exists(source) && ::rename(encoded(source).constData(), encoded(target).constData()) != 0) {
            throw PlatformFailure::fromErrno();
        }
    }
}

QByteArray AppDiagnostics::readAll() {
    prepare(m_clock());
    if (m_failure) {
        throw PlatformFailure(*m_failure);
    }
    QStringList names = files();
    std::sort(names.begin(), names.end(), std::greater<>());
    QByteArray out;
    for (const QString& name : std::as_const(names)) {
        out += "\n--- " + name.toUtf8() + " ---\n";
        out += FileManager::readFile(m_directory + QLatin1Char('/') + name);
    }
    return out;
}

QFuture<QByteArray> AppDiagnostics::contents() {
    auto promise = std::make_shared<QPromise<QByteArray>>();
    QFuture<QByteArray> future = promise->future();
    promise->start();
    m_queue->async([this, promise] {
        try {
            promise->addResult(readAll());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

QFuture<void> AppDiagnostics::exportTo(const QString& path) {
    return contents().then(QtFuture::Launch::Async, [path](const QByteArray& bytes) {
        FileManager::writeAtomically(path, bytes, 0600);
    });
}

void AppDiagnostics::finishPendingWrites() {
    m_queue->sync([] {});
}

} // namespace vl
