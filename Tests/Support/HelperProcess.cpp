#include "Support/HelperProcess.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <csignal>

namespace vldtest {

HelperProcess::HelperProcess(const QString& display, const QMap<QString, QString>& changes) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty()) {
        environment.insert("DISPLAY", display);
    }
    for (auto change = changes.begin(); change != changes.end(); ++change) {
        if (change.value().isEmpty()) {
            environment.remove(change.key());
        } else {
            environment.insert(change.key(), change.value());
        }
    }
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(VL_BINARY_DIR) + "/vantraloom-desktop", QStringList{});
    process.waitForStarted(60000);
}

HelperProcess::~HelperProcess() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

void HelperProcess::send(const QJsonObject& request) {
    sendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
}

void HelperProcess::sendRaw(const QByteArray& bytes) {
    process.write(bytes);
    process.waitForBytesWritten(10000);
}

bool HelperProcess::readLine(QJsonObject& line, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!buffer.contains('\n')) {
        buffer += process.readAllStandardOutput();
        if (buffer.contains('\n')) {
            break;
        }
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
            buffer += process.readAllStandardOutput();
            if (!buffer.contains('\n')) {
                return false;
            }
            break;
        }
        process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    const qsizetype end = buffer.indexOf('\n');
    line = QJsonDocument::fromJson(buffer.left(end)).object();
    buffer.remove(0, end + 1);
    return true;
}

QJsonObject HelperProcess::next(int timeoutMs) {
    QJsonObject line;
    readLine(line, timeoutMs);
    return line;
}

QJsonObject HelperProcess::reply(const QString& id, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QJsonObject line;
    while (readLine(line, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())))) {
        if (line.contains("id") && line.value("id").toString() == id) {
            return line;
        }
        events.append(line);
    }
    return {};
}

QJsonObject HelperProcess::event(int timeoutMs) {
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events[i].contains("event")) {
            return events.takeAt(i);
        }
    }
    QDeadlineTimer deadline(timeoutMs);
    QJsonObject line;
    while (readLine(line, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())))) {
        if (line.contains("event")) {
            return line;
        }
        events.append(line);
    }
    return {};
}

QJsonObject HelperProcess::call(const QString& id, QJsonObject request, int timeoutMs) {
    request.insert("id", id);
    send(request);
    return reply(id, timeoutMs);
}

int HelperProcess::finish(int timeoutMs) {
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        return -1;
    }
    QJsonObject line;
    while (readLine(line, 0)) {
        rest.append(line);
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool HelperProcess::stop(int signal, int timeoutMs) {
    if (process.state() != QProcess::Running) {
        return false;
    }
    ::kill(static_cast<pid_t>(process.processId()), signal);
    return process.waitForFinished(timeoutMs);
}

} // namespace vldtest
