#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

namespace vl {

// Continuations on the main thread with one fixed order of events: the handler always runs
// later from the event loop of `context`'s thread, never inside the call that set it up (even
// for a future that has already finished), and not at all once `context` is destroyed. State a
// caller sets right after starting the work is therefore always seen before the outcome.
class Futures {
public:
    // `handler` receives the finished future; result() or waitForFinished() rethrows its failure.
    template <typename T, typename Handler>
    static void whenFinished(const QFuture<T>& future, QObject* context, Handler handler) {
        auto* watcher = new QFutureWatcher<T>(context);
        QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                         [watcher, handler = std::move(handler)]() mutable {
                             watcher->deleteLater();
                             handler(watcher->future());
                         });
        watcher->setFuture(future);
    }

    Futures() = delete;
};

} // namespace vl
