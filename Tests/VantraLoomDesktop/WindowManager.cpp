#include "WindowManager.h"

#include "XConnection.h"

#include <QProcessEnvironment>
#include <QTest>
#include <memory>

namespace vldtest {

WindowManager::WindowManager(const QString& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    process.start("openbox", {"--sm-disable"});
    const std::unique_ptr<vld::XConnection> x = vld::XConnection::open(display.toLatin1().constData());
    isReady = x && process.waitForStarted(10000) &&
              QTest::qWaitFor(
                  [&] {
                      return x->cardinalProperty(x->root(), "_NET_CURRENT_DESKTOP") >= 0 &&
                             x->cardinalProperty(x->root(), "_NET_NUMBER_OF_DESKTOPS") >= 2;
                  },
                  10000);
}

WindowManager::~WindowManager() {
    process.kill();
    process.waitForFinished(5000);
}

} // namespace vldtest
