#include "WindowManager.h"

#include "XConnection.h"

#include <QProcessEnvironment>
#include <QTest>
#include <memory>

#include <X11/Xlib.h>

namespace vldtest {

WindowManager::WindowManager(const QString& display, Kind kind) {
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    if (!x) {
        return;
    }
    // What a window manager before left on the root window tells nothing of this one: it is ready once
    // it names its own check window there.
    const char* check = "_NET_SUPPORTING_WM_CHECK";
    XDeleteProperty(x->display(), x->root(), XInternAtom(x->display(), check, False));
    XSync(x->display(), False);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    if (kind == metacity) {
        process.start("metacity", {"--sm-disable", "--replace"});
    } else {
        process.start("openbox", {"--sm-disable"});
    }
    isReady = process.waitForStarted(10000) &&
              QTest::qWaitFor(
                  [&] {
                      const long own = x->cardinalProperty(x->root(), check, "WINDOW");
                      return own > 0 &&
                             x->cardinalProperty(static_cast<unsigned long>(own), check, "WINDOW") == own &&
                             x->cardinalProperty(x->root(), "_NET_CURRENT_DESKTOP") >= 0 &&
                             x->cardinalProperty(x->root(), "_NET_NUMBER_OF_DESKTOPS") >= 2;
                  },
                  10000);
}

WindowManager::~WindowManager() {
    process.kill();
    process.waitForFinished(5000);
}

} // namespace vldtest
