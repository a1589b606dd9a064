#pragma once

// Answers compared in a test print as JSON when the comparison fails.
#include "Support/QtPrinters.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>

namespace vldtest {

// The built desktop helper program, driven over its standard input and output like a controller
// does (its own tests, and tests that click and type into the application through it).
class HelperProcess {
public:
    // `display` empty: the test environment's own. `environment` changes the test environment's
    // variables for the helper; an empty value removes one.
    explicit HelperProcess(const QString& display = {}, const QMap<QString, QString>& environment = {});
    ~HelperProcess();

    void send(const QJsonObject& request);
    void sendRaw(const QByteArray& bytes);

    // The next output line of any kind (events included), or an empty object after `timeoutMs`.
    QJsonObject next(int timeoutMs = 60000);
    // The reply with this id; events and other lines seen meanwhile are kept in `events`.
    QJsonObject reply(const QString& id, int timeoutMs = 60000);
    // The next frame or capture-error event, or an empty object after `timeoutMs`.
    QJsonObject event(int timeoutMs = 60000);
    // Sends a request with `id` and returns its reply.
    QJsonObject call(const QString& id, QJsonObject request, int timeoutMs = 60000);

    // Closes standard input, waits for the exit and returns the exit status (-1: crashed or hung).
    int finish(int timeoutMs = 30000);
    // Sends the signal and waits for the exit; true when the helper ended.
    bool stop(int signal, int timeoutMs = 30000);
    // Whether the helper ended by this signal, as an unhandled one ends a process.
    bool endedBy(int signal) const {
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::CrashExit &&
               process.exitCode() == signal;
    }
    // The helper's process id while it runs (0 once it ended).
    qint64 processId() const { return process.processId(); }
    // Lines written after the last one read, up to the exit.
    QList<QJsonObject> rest;
    QList<QJsonObject> events;

private:
    bool readLine(QJsonObject& line, int timeoutMs);

    QProcess process;
    QByteArray buffer;
};

} // namespace vldtest
