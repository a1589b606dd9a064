// Entry point shared by every test executable: GoogleTest inside a running QApplication, so
// tests can use the event loop, sockets, timers and (offscreen) widgets.
#include "platform/ApplicationFont.h"
#include "platform/MainQueue.h"
#include "platform/WebView.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Web views draw as they do in the application.
    vl::WebView::prepareRendering();
    QApplication app(argc, argv);
    const vl::MainQueue::ReleaseAtExit releaseAtExit;
    QApplication::setApplicationName("VantraLoomTests");
    // The application's font, as the application sets it up. Qt's translations are left out: the
    // tests read Qt's texts in English whatever the desktop's language.
    vl::ApplicationFont::apply();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
