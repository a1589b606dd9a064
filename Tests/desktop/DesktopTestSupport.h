#pragma once

// Shared by the viewer tests: a recording test page, the scripted relay, and ways to look into the
// page and post from it.

#include "Support/TestRelayServer.h"
#include "desktop/MacRemoteDesktopSession.h"
#include "platform/WebView.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include <memory>

namespace desktoptest {

constexpr int deadline = 60000;

// The web engine runs without its sandbox here (tests run as root) and renders in software.
struct EngineEnvironment {
    EngineEnvironment() {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu --disable-dev-shm-usage");
        qputenv("QT_QUICK_BACKEND", "software");
    }
};
inline const EngineEnvironment engineEnvironment;

// A page that records every call of the application in `window.calls` as [name, argument] and
// posts "desktop_loaded" from its main frame. In a frame of its own it tries to post anyway.
inline const char* testPageHTML = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<canvas id="c" width="8" height="8"></canvas>
<script>
if (window.top !== window) {
  try { window.webkit.messageHandlers.desktop.postMessage({t: "desktop_state", connected: true}); } catch (e) {}
  try { window.parent.webkit.messageHandlers.desktop.postMessage({t: "desktop_state", connected: true}); } catch (e) {}
} else {
  window.calls = [];
  window.Desktop = {};
  ["configure", "start", "ui", "receive"].forEach(function (name) {
    window.Desktop[name] = function (argument) { window.calls.push([name, argument]); };
  });
  window.Desktop.disconnected = function (reason) {
    window.calls.push(["disconnected", reason === undefined ? null : reason]);
  };
  window.webkit.messageHandlers.desktop.postMessage({t: "desktop_loaded"});
}
</script></body></html>)";

struct TestPage {
    QTemporaryDir folder;
    QString path;

    TestPage() {
        path = folder.filePath(QStringLiteral("index.html"));
        write(path, testPageHTML);
        write(folder.filePath(QStringLiteral("other.html")), "<html><body>other</body></html>");
    }
    static void write(const QString& file, const QByteArray& bytes) {
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    std::function<QUrl()> location() const {
        return [p = path] { return QUrl::fromLocalFile(p); };
    }
    QUrl sibling(const QString& name) const { return QUrl::fromLocalFile(folder.filePath(name)); }
};

// Runs a script in the page and waits for its result.
inline QVariant runInPage(vl::MacRemoteDesktopSession& session, const QString& script) {
    auto result = std::make_shared<std::optional<QVariant>>();
    session.web()->page()->runJavaScript(script, [result](const QVariant& value) { *result = value; });
    (void)QTest::qWaitFor([&] { return result->has_value(); }, deadline);
    return result->value_or(QVariant());
}

inline QJsonArray calls(vl::MacRemoteDesktopSession& session) {
    const QString json = runInPage(session, QStringLiteral("JSON.stringify(window.calls || [])")).toString();
    return QJsonDocument::fromJson(json.toUtf8()).array();
}

inline QStringList callNames(vl::MacRemoteDesktopSession& session) {
    QStringList names;
    for (const QJsonValue& call : calls(session)) {
        names << call.toArray().at(0).toString();
    }
    return names;
}

inline QList<QJsonObject> callsNamed(vl::MacRemoteDesktopSession& session, const QString& name) {
    QList<QJsonObject> found;
    for (const QJsonValue& call : calls(session)) {
        if (call.toArray().at(0).toString() == name) {
            found << call.toArray().at(1).toObject();
        }
    }
    return found;
}

inline bool waitForCall(vl::MacRemoteDesktopSession& session, const QString& name) {
    return QTest::qWaitFor([&] { return callNames(session).contains(name); }, deadline);
}

// Posts `json` (an object literal) through the page's handler, as the page would.
inline void postFromPage(vl::MacRemoteDesktopSession& session, const QString& json) {
    runInPage(session, QStringLiteral("window.webkit.messageHandlers.desktop.postMessage(") + json +
                           QStringLiteral("); true"));
}

// Lets queued work (page calls, relay frames, keychain results) run.
inline void settle(int ms = 200) {
    QTest::qWait(ms);
}

class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<vltest::TestRelayServer>(vltest::TestRelayServer::Security::plain);
        ASSERT_TRUE(server->isListening()) << server->errorText().toStdString();
        server->setSecret(QStringLiteral("desk secret"));
    }
    vl::ConnectionSettings profile() const {
        vl::ConnectionSettings settings = server->profile(vl::ConnectionMode::direct);
        settings.hostID = QStringLiteral("host-1");
        return settings;
    }

    TestPage page;
    std::unique_ptr<vltest::TestRelayServer> server;
};

} // namespace desktoptest
