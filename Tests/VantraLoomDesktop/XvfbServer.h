#pragma once

#include <QProcess>
#include <QString>

namespace vldtest {

// A private Xvfb of a chosen size; the server picks its own display number.
class XvfbServer {
public:
    XvfbServer(int width, int height);
    ~XvfbServer();

    bool started() const { return !name.isEmpty(); }
    // ":N"
    const QString& display() const { return name; }
    qint64 processId() const { return process.processId(); }
    void kill();

private:
    QProcess process;
    QString name;
};

} // namespace vldtest
