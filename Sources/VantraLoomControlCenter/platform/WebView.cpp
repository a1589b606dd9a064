#include "platform/WebView.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QQuickWindow>
#include <QWebChannel>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <unistd.h>

namespace vl {

// The object the page's script handler talks to over the web channel. Only text crosses: the page
// sends each message as JSON, so what arrives is exactly what JSON can say.
class WebViewBridge : public QObject {
    Q_OBJECT
public:
    explicit WebViewBridge(WebView* view) : QObject(view), m_view(view) {}

    void detach() { m_view = nullptr; }

public slots:
    void post(const QString& json) {
        if (!m_view || !m_view->onMessage) {
            return;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            return;
        }
        m_view->onMessage(document.object().toVariantMap());
    }

private:
    QPointer<WebView> m_view;
};

namespace {

class LockedPage : public QWebEnginePage {
public:
    LockedPage(QWebEngineProfile* profile, std::function<QUrl()> location, QObject* parent)
        : QWebEnginePage(profile, parent), m_location(std::move(location)) {
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& origin, Feature feature) {
                    setFeaturePermission(origin, feature, PermissionDeniedByUser);
                });
        connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
                [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::quotaRequested, this,
                [](QWebEngineQuotaRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
                [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
        // The engine commits "about:blank" without asking acceptNavigationRequest: such a page is put
        // back at once.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
            const QUrl allowed = m_location ? m_location() : QUrl();
            if (!url.isEmpty() && !allowed.isEmpty() &&
                WebView::standardizedFileURL(url) != WebView::standardizedFileURL(allowed)) {
                setUrl(allowed);
            }
        });
    }

    // The one address navigation may reach, asked afresh.
    QUrl location() const { return m_location ? m_location() : QUrl(); }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        const QUrl allowed = m_location ? m_location() : QUrl();
        return WebView::standardizedFileURL(url) == WebView::standardizedFileURL(allowed);
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    // The page may hold a secret or a password: nothing it logs reaches standard error.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override {}

private:
    std::function<QUrl()> m_location;
};

QString channelScript() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("The web channel script is missing from Qt's resources");
    }
    return QString::fromUtf8(file.readAll());
}

QString bootstrapScript(const QString& handlerName) {
    // The channel's own script stays local to this function; the page sees only the handler.
    return QStringLiteral(R"JS((function () {
  if (window.top !== window || typeof qt === "undefined") { return; }
%1
  var queue = [];
  var bridge = null;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    queue.forEach(function (text) { bridge.post(text); });
    queue = [];
  });
  var handler = Object.freeze({
    postMessage: function (message) {
      if (window.top !== window) { return; }
      var text;
      try { text = JSON.stringify(message); } catch (e) { return; }
      if (typeof text !== "string") { return; }
      if (bridge) { bridge.post(text); } else { queue.push(text); }
    }
  });
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers[%2] = handler;
})();)JS")
        .arg(channelScript(), WebView::scriptString(handlerName));
}

} // namespace

WebView::WebView(const QString& handlerName, std::function<QUrl()> pageLocation, QWidget* parent)
    : QWebEngineView(parent), m_profile(new QWebEngineProfile(this)), m_channel(new QWebChannel(this)),
      m_bridge(new WebViewBridge(this)) {
    // A profile without a storage name is off the record: nothing is written to disk.
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    auto* page = new LockedPage(m_profile, std::move(pageLocation), this);
    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    // The page is one self-contained file: other files, and frames of it, stay out of its reach.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);

    m_channel->registerObject(QStringLiteral("bridge"), m_bridge);
    page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
    QWebEngineScript script;
    script.setName(QStringLiteral("message-handlers"));
    script.setSourceCode(bootstrapScript(handlerName));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
    setPage(page);
    // Only loads of the page itself are reported. A navigation elsewhere is refused, and the engine
    // ends it as a failed load of that other address: it is cancelled silently, not a failure.
    connect(page, &QWebEnginePage::loadingChanged, this, [this, page](const QWebEngineLoadingInfo& info) {
        const bool ended = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
                           info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
        if (!ended || !onLoadFinished) {
            return;
        }
        const QUrl allowed = page->location();
        if (allowed.isEmpty() || standardizedFileURL(info.url()) != standardizedFileURL(allowed)) {
            return;
        }
        onLoadFinished(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus);
    });
}

WebView::~WebView() {
    m_bridge->detach();
    // The page must go before the profile it was made with.
    QWebEnginePage* current = page();
    setPage(nullptr);
    delete current;
}

void WebView::loadFile(const QUrl& location) {
    load(location);
}

void WebView::evaluate(const QString& script) {
    page()->runJavaScript(script, QWebEngineScript::MainWorld);
}

void WebView::removeMessageHandler() {
    m_bridge->detach();
    m_channel->deregisterObject(m_bridge);
}

void WebView::prepareRendering() {
    // Drawn through OpenGL, the first web view in a window would switch the whole window to OpenGL
    // composition, which on X11 means destroying its native window and making a new one: keys
    // typed meanwhile go astray, the window manager and every tool holding the window lose it, and
    // the window then composites every frame, in software where there is no GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

bool WebView::prepareProcess() {
    prepareRendering();
    // The engine's report of its graphics set-up; QT_LOGGING_RULES still brings it back.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    QString flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
    const auto add = [&flags](const QString& flag) {
        flags += (flags.isEmpty() ? QString() : QStringLiteral(" ")) + flag;
    };
    // Chromium's own errors and warnings (graphics, GPU process) are for its developers; only a
    // fatal error, which ends the program, still says why. A level given in the flags stays.
    if (!flags.contains(QLatin1String("--log-level"))) {
        add(QStringLiteral("--log-level=3"));
    }
    const bool sandboxOff = ::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") &&
                            !flags.contains(QLatin1String("--no-sandbox"));
    // The flag rather than QTWEBENGINE_DISABLE_SANDBOX, which has the engine print a line of its
    // own; the caller says it once.
    if (sandboxOff) {
        add(QStringLiteral("--no-sandbox"));
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.toLocal8Bit());
    return sandboxOff;
}

QString WebView::scriptJson(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    text.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    text.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return text;
}

QString WebView::scriptString(const QString& text) {
    QString literal = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            literal += QStringLiteral("\\\"");
            break;
        case '\\':
            literal += QStringLiteral("\\\\");
            break;
        case '<':
            // "</script>" can then never end an enclosing script element.
            literal += QStringLiteral("\\u003C");
            break;
        case 0x2028:
        case 0x2029:
            literal += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            break;
        default:
            if (c.unicode() < 0x20) {
                literal += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            } else {
                literal += c;
            }
        }
    }
    return literal + QLatin1Char('"');
}

QUrl WebView::standardizedFileURL(const QUrl& url) {
    if (url.isEmpty()) {
        return {};
    }
    if (!url.isLocalFile()) {
        return url.adjusted(QUrl::NormalizePathSegments);
    }
    return QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).absoluteFilePath())
        .adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment);
}

} // namespace vl

#include "WebView.moc"
