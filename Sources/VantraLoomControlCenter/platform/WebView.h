#pragma once

#include <QUrl>
#include <QVariantMap>
#include <QWebEngineView>

#include <functional>

class QWebChannel;
class QWebEngineProfile;

namespace vl {

class WebViewBridge;

// A web view for one of our own pages, locked down for the secrets such a page holds:
// - its own off-the-record profile (no cookies, caches or storage on disk);
// - navigation only to the page's own file URL, in every frame; no new windows; every feature
//   permission denied; local content cannot reach remote URLs;
// - the page's console messages are dropped (Qt would print them, secrets included);
// - a user script, main frame only, created at document creation, gives the page
//   `window.webkit.messageHandlers.<name>.postMessage(obj)`, which posts only from the top
//   window. Messages reach `onMessage` on the main thread as string-keyed maps.
// Calls into the page are fire and forget.
class WebView : public QWebEngineView {
    Q_OBJECT
public:
    // `pageLocation` answers the one URL navigation may reach; it is asked afresh at every decision.
    WebView(const QString& handlerName, std::function<QUrl()> pageLocation, QWidget* parent = nullptr);
    ~WebView() override;

    // One message of the page's main frame, a JSON object as the page posted it.
    std::function<void(const QVariantMap& body)> onMessage;
    // A load of the page itself ended: false when it failed. Refused navigations elsewhere and
    // stopped loads are not reported.
    std::function<void(bool ok)> onLoadFinished;

    // Loads the file at `location`.
    void loadFile(const QUrl& location);
    // Evaluates `script` in the page without waiting for a result.
    void evaluate(const QString& script);
    // Stops delivering messages; the script handler is gone for good.
    void removeMessageHandler();

    // `bytes` (JSON text) made safe to stand inside a script: U+2028 and U+2029 escaped.
    static QString scriptJson(const QByteArray& bytes);
    // `text` as a JSON string literal made safe the same way.
    static QString scriptString(const QString& text);
    // The file URL in one form, so two spellings of one file compare equal.
    static QUrl standardizedFileURL(const QUrl& url);

    // Pages are drawn by the CPU and painted like any other widget, so a web view never changes how
    // its window is composited. Call before the first web view exists.
    static void prepareRendering();
    // prepareRendering(), and: Chromium cannot sandbox its renderers for root, and ends the whole
    // program at the first web view instead. For root only, unless the environment has already
    // decided, the sandbox is turned off; true when it was, so the caller can say so. The engine's
    // start-up report and Chromium's own error lines are kept off the terminal. Call before the
    // application object exists.
    static bool prepareProcess();

private:
    QWebEngineProfile* m_profile;
    QWebChannel* m_channel;
    WebViewBridge* m_bridge;
};

} // namespace vl
