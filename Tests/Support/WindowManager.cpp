#include "Support/WindowManager.h"

#include "Support/X11Windows.h"

#include <QFile>
#include <QTest>

namespace vltest {

WindowManager::~WindowManager() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool WindowManager::start(int timeoutMs) {
    if (!m_configuration.isValid()) {
        return false;
    }
    QFile file(m_configuration.filePath(QStringLiteral("rc.xml")));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <desktops><number>4</number></desktops>
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
  </mouse>
</openbox_config>
)");
    file.close();
    m_process.start(QStringLiteral("openbox"),
                    {QStringLiteral("--sm-disable"), QStringLiteral("--config-file"), file.fileName()});
    if (!m_process.waitForStarted(10000)) {
        return false;
    }
    const X11Windows display;
    // openbox says it manages the display before it has finished starting, and what reaches it
    // meanwhile can stay queued unhandled while it waits for more to come in: a window mapped then
    // would never be managed. It is running once it answers a request, asked again until it does.
    return QTest::qWaitFor([&] { return display.hasWindowManager(); }, timeoutMs) &&
           QTest::qWaitFor([&] { return display.windowManagerAnswers(); }, timeoutMs);
}

} // namespace vltest
