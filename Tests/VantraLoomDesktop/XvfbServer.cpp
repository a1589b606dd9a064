#include "XvfbServer.h"

namespace vldtest {

XvfbServer::XvfbServer(int width, int height) {
    // -displayfd 1: the chosen display number arrives on standard output. -noreset: a server resets
    // when its last client leaves, and turns away whoever connects meanwhile; a test that ends every
    // client of its own before it looks at the display again would find it gone for a moment.
    process.start("Xvfb", {"-displayfd", "1", "-screen", "0", QString("%1x%2x24").arg(width).arg(height),
                           "-nolisten", "tcp", "-auth", "/dev/null", "-noreset"});
    if (!process.waitForStarted(10000)) {
        return;
    }
    QByteArray output;
    while (!output.contains('\n') && process.waitForReadyRead(10000)) {
        output += process.readAllStandardOutput();
    }
    const QByteArray number = output.trimmed();
    if (!number.isEmpty()) {
        name = ":" + QString::fromLatin1(number);
    }
}

XvfbServer::~XvfbServer() {
    kill();
}

void XvfbServer::kill() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

} // namespace vldtest
