#include "AtspiAccessibility.h"
#include "DesktopCapture.h"
#include "DesktopDriver.h"
#include "DesktopOutput.h"
#include "LineReader.h"
#include "RequestLoop.h"
#include "RequestQueue.h"
#include "X11Input.h"
#include "XConnection.h"

#include <QCoreApplication>
#include <csignal>
#include <thread>
#include <unistd.h>

// The helper speaks only JSON lines on standard output; Qt's own messages go nowhere.
static void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

int main(int argc, char** argv) {
    // A controller that closed our output must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(silence);
    QCoreApplication app(argc, argv);

    vld::DesktopOutput output(STDOUT_FILENO);
    auto input = std::make_unique<vld::X11Input>();
    vld::X11Input* inputView = input.get();
    std::unique_ptr<vld::XConnection> windowManager;
    auto accessibility = std::make_unique<vld::AtspiAccessibility>(
        [inputView] { return inputView->trusted(); },
        [&windowManager]() -> std::optional<qint32> {
            if (!windowManager || windowManager->lost()) {
                windowManager = vld::XConnection::open();
            }
            return windowManager ? windowManager->activeWindowPid() : std::nullopt;
        });
    vld::DesktopDriver driver(output, std::make_unique<vld::DesktopCapture>(), std::move(input),
                              std::move(accessibility));
    vld::RequestQueue queue;
    vld::RequestLoop loop(queue, driver, output, [] { QCoreApplication::exit(0); });
    queue.setWakeUp([&loop] { loop.wakeUp(); });
    vld::LineReader reader(STDIN_FILENO, queue, output, [&loop] { loop.scheduleShutdown(); });
    std::thread readerThread([&reader] { reader.run(); });

    const int status = app.exec();
    readerThread.join();
    return status;
}
