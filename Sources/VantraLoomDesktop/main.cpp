#include "AtspiAccessibility.h"
#include "DesktopCapture.h"
#include "DesktopDriver.h"
#include "DesktopOutput.h"
#include "LineReader.h"
#include "RequestLoop.h"
#include "RequestQueue.h"
#include "StopNotice.h"
#include "X11Input.h"
#include "XConnection.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

// The helper speaks only JSON lines on standard output; Qt's own messages go nowhere.
static void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

// A termination signal is handed to the main thread through this pipe, so that the helper lets go
// of the keys and buttons it holds before it ends: the X server would keep them pressed.
static int signalPipe[2] = {-1, -1};
// Cuts short whatever the main thread waits for, so that it gets to the pipe. It lives as long as the
// handler may run.
static vld::StopNotice stop;

static void onTerminationSignal(int signal) {
    const char number = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
    stop.raise();
}

int main(int argc, char** argv) {
    // A controller that closed our output must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(silence);
    QCoreApplication app(argc, argv);

    vld::DesktopOutput output(STDOUT_FILENO);
    vld::RequestQueue queue;
    // A text that waits gives way once requests pile up behind it: a person typing meanwhile never
    // fills the queue.
    auto input = std::make_unique<vld::X11Input>(vld::X11Input::Clock{}, vld::X11Input::defaultSettle,
                                                 std::string{}, &stop, &queue.backlog());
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
    vld::RequestLoop loop(queue, driver, output, stop, [] { QCoreApplication::exit(0); });
    queue.setWakeUp([&loop] { loop.wakeUp(); });
    vld::LineReader reader(STDIN_FILENO, queue, output, [&loop] { loop.scheduleShutdown(); });
    std::thread readerThread([&reader] { reader.run(); });

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&driver] {
            char number = 0;
            if (read(signalPipe[0], &number, 1) != 1) {
                return;
            }
            driver.shutdown();
            // Ends the way the signal would have ended it; the reader may still be blocked in a read.
            std::signal(number, SIG_DFL);
            std::raise(number);
        });
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            sigaction(signal, &action, nullptr);
        }
    }

    const int status = app.exec();
    readerThread.join();
    return status;
}
