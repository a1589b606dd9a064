#include "desktop/MacRemoteDesktopSession.h"

#include "Shared/client/VantraloomClient.h"
#include "Shared/profile/DesktopCredentialStore.h"
#include "connections/ConnectionFailure.h"
#include "platform/JsonWriter.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/WebView.h"

#include <QApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QPalette>

#include <cmath>

namespace vl {

namespace {

const QStringList pageToRelay = {QStringLiteral("desktop_open"), QStringLiteral("desktop_data")};
const QStringList relayToPage = {QStringLiteral("desktop_ready"), QStringLiteral("desktop_data"),
                                 QStringLiteral("desktop_closed")};

bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// A number from the page that is an integer (JavaScript has only doubles).
std::optional<qint64> integerOf(const QVariant& value) {
    if (!isNumber(value)) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2e18 || number > 9.2e18) {
        return std::nullopt;
    }
    return value.typeId() == QMetaType::Double ? qint64(number) : value.toLongLong();
}

bool boolOf(const QVariantMap& body, const QString& key, bool fallback) {
    const QVariant value = body.value(key);
    return value.typeId() == QMetaType::Bool ? value.toBool() : fallback;
}

QString stringOf(const QVariantMap& body, const QString& key, const QString& fallback) {
    const QVariant value = body.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

std::optional<QString> optionalString(const QVariantMap& body, const QString& key) {
    const QVariant value = body.value(key);
    return value.typeId() == QMetaType::QString ? std::optional(value.toString()) : std::nullopt;
}

qint64 integerOf(const QVariantMap& body, const QString& key, qint64 fallback) {
    return integerOf(body.value(key)).value_or(fallback);
}

} // namespace

void MacDesktopScriptHandler::didReceive(const QVariantMap& body) const {
    if (MacRemoteDesktopSession* target = session.data()) {
        target->receiveScript(body);
    }
}

QUrl MacRemoteDesktopSession::defaultPageLocation() {
    const QString path = Paths::resourcesDirectory() + QStringLiteral("/Desktop/index.html");
    return QFileInfo::exists(path) ? QUrl::fromLocalFile(path) : QUrl();
}

MacRemoteDesktopSession::MacRemoteDesktopSession(ConnectionSettings profileValue,
                                                 std::function<QUrl()> pageLocation, QObject* parent)
    : QObject(parent), profile(std::move(profileValue)), m_pageLocation(std::move(pageLocation)),
      m_web(new WebView(channelName, m_pageLocation)), m_settings(profile),
      m_handler(std::make_shared<MacDesktopScriptHandler>()) {
    m_handler->session = this;
    // The web view holds its handler; the handler holds the session weakly.
    m_web->onMessage = [handler = m_handler](const QVariantMap& body) { handler->didReceive(body); };
    m_web->onLoadFinished = [this](bool ok) {
        if (!ok && !m_closed) {
            publish(m_status, loadFailedText);
        }
    };
    m_web->setAccessibleName(QStringLiteral("远程桌面：") + profile.displayName());
    loadPage();
}

MacRemoteDesktopSession::~MacRemoteDesktopSession() {
    close();
    // The window owns the view once it embeds it; an unembedded view is ours.
    if (m_web && !m_web->parent()) {
        delete m_web;
    }
}

void MacRemoteDesktopSession::loadPage() {
    const QUrl location = m_pageLocation ? m_pageLocation() : QUrl();
    if (location.isEmpty() || !QFileInfo::exists(location.toLocalFile())) {
        publish(m_status, missingPageText);
        return;
    }
    m_web->loadFile(location);
}

template <typename T> void MacRemoteDesktopSession::publish(T& field, T value) {
    field = std::move(value);
    emit changed();
}

void MacRemoteDesktopSession::setNeedsLogin(bool value) {
    publish(m_needsLogin, value);
}

void MacRemoteDesktopSession::setNotice(std::optional<QString> value) {
    publish(m_notice, std::move(value));
}

// ---- calls into the page

void MacRemoteDesktopSession::callPage(const QString& function, const QJsonObject& argument) {
    const std::optional<QByteArray> json = JsonWriter::write(argument);
    if (!json) {
        return;
    }
    m_web->evaluate(QStringLiteral("window.Desktop?.") + function + u'(' + WebView::scriptJson(*json) + u')');
}

void MacRemoteDesktopSession::tellDisconnected() {
    m_web->evaluate(QStringLiteral("window.Desktop?.disconnected()"));
}

void MacRemoteDesktopSession::tellDisconnected(const QString& reason) {
    // The reason travels as a string literal: it never becomes script text of its own.
    m_web->evaluate(QStringLiteral("window.Desktop?.disconnected(") + WebView::scriptString(reason) + u')');
}

int MacRemoteDesktopSession::configuredFrameRate() {
    const QVariant stored = UserDefaults::standard().value(frameRateKey);
    const std::optional<qint64> rate =
        integerOf(stored.typeId() == QMetaType::QString ? QVariant(stored.toString().toLongLong()) : stored);
    if (rate && (*rate == 10 || *rate == 20 || *rate == 30)) {
        return int(*rate);
    }
    return defaultFrameRate;
}

QJsonObject MacRemoteDesktopSession::configuration(bool dark) {
    return QJsonObject{
        {QStringLiteral("nativeControls"), true},
        {QStringLiteral("fps"), configuredFrameRate()},
        {QStringLiteral("appearance"), dark ? QStringLiteral("dark") : QStringLiteral("light")},
        {QStringLiteral("background"), dark ? QStringLiteral("#111111") : QStringLiteral("#F5F5F5")},
        {QStringLiteral("foreground"), dark ? QStringLiteral("#EEEEEE") : QStringLiteral("#1D1D1F")},
        {QStringLiteral("muted"), dark ? QStringLiteral("#AAAAAA") : QStringLiteral("#686868")},
        {QStringLiteral("accent"), QStringLiteral("#007AFF")},
    };
}

bool MacRemoteDesktopSession::darkAppearance() const {
    return m_web->palette().color(QPalette::Window).lightness() < 128;
}

void MacRemoteDesktopSession::configureAppearance(bool dark) {
    if (m_loaded && !m_closed) {
        callPage(QStringLiteral("configure"), configuration(dark));
    }
}

// ---- connecting

void MacRemoteDesktopSession::connect() {
    if (!m_loaded || m_closed) {
        return;
    }
    dropConnection();
    publish(m_retry, false);
    tellDisconnected();
    publish(m_status, connectingText);
    m_client = std::make_shared<VantraloomClient>(m_settings, this, false);
    m_client->connect();
}

void MacRemoteDesktopSession::dropConnection() {
    // A new generation retires every keychain result still on the way.
    ++m_generation;
    clearLoginAttempt();
    if (std::shared_ptr<VantraloomClient> old = std::exchange(m_client, nullptr)) {
        old->disconnect();
        // It may be the one whose report is running now: it goes once that report is over.
        MainQueue::async([old] {});
    }
    m_ready = false;
    m_started = false;
    publish(m_connected, false);
}

bool MacRemoteDesktopSession::isCurrent(VantraloomClient* client) const {
    return !m_closed && client && m_client && client == m_client.get();
}

void MacRemoteDesktopSession::client(VantraloomClient* client, const ConnectionState& changedState) {
    if (!isCurrent(client)) {
        return;
    }
    switch (changedState.kind()) {
    case ConnectionState::Kind::disconnected:
        ended(std::nullopt);
        return;
    case ConnectionState::Kind::failed: {
        const std::optional<PlatformError>& error = client->transportError();
        ended(error ? ConnectionFailure::description(*error)
                    : ConnectionFailure::description(changedState.failureText()));
        return;
    }
    default:
        return;
    }
}

void MacRemoteDesktopSession::ended(const std::optional<QString>& failure) {
    m_ready = false;
    m_started = false;
    publish(m_connected, false);
    publish(m_retry, true);
    clearLoginAttempt();
    if (failure) {
        tellDisconnected(*failure);
        publish(m_status, *failure);
    } else {
        tellDisconnected();
    }
}

void MacRemoteDesktopSession::clientIsReady(VantraloomClient* client) {
    if (!isCurrent(client)) {
        return;
    }
    m_ready = true;
    startViewer();
}

void MacRemoteDesktopSession::startViewer() {
    if (m_closed || !m_ready || !m_loaded || m_started || m_settings.hostID.isEmpty()) {
        return;
    }
    m_started = true;
    callPage(QStringLiteral("start"),
             QJsonObject{{QStringLiteral("hostId"), m_settings.hostID},
                         {QStringLiteral("secret"), m_settings.secret},
                         {QStringLiteral("deviceId"),
                          deviceIDPrefix + m_settings.profileID.toString(QUuid::WithoutBraces).toUpper()}});
}

void MacRemoteDesktopSession::client(VantraloomClient* client, const ControlMessage& receivedControl) {
    if (!isCurrent(client)) {
        return;
    }
    const QString type = receivedControl.type();
    if (type == QLatin1String("host_list_result")) {
        const std::optional<QString> selected = receivedControl.string(QStringLiteral("selectedHostId"));
        if (m_settings.hostID.isEmpty() && selected) {
            m_settings.hostID = *selected;
            startViewer();
        }
        return;
    }
    if (!relayToPage.contains(type)) {
        return;
    }
    // Only texts and integers reach the page: nothing else the relay sends is passed on.
    QJsonObject fields;
    for (auto it = receivedControl.fields.begin(); it != receivedControl.fields.end(); ++it) {
        if (const QString* text = it.value().asString()) {
            fields.insert(it.key(), *text);
        } else if (const std::optional<qint64> number = it.value().intValue()) {
            fields.insert(it.key(), *number);
        }
    }
    callPage(QStringLiteral("receive"), fields);
}

void MacRemoteDesktopSession::client(VantraloomClient*, const QByteArray&, int) {}

// ---- page messages

void MacRemoteDesktopSession::receiveScript(const QVariantMap& body) {
    if (m_closed || body.isEmpty()) {
        return;
    }
    const QVariant typeValue = body.value(QStringLiteral("t"));
    if (typeValue.typeId() != QMetaType::QString) {
        return;
    }
    const QString type = typeValue.toString();
    if (type == QLatin1String("desktop_loaded")) {
        m_loaded = true;
        callPage(QStringLiteral("configure"), configuration(darkAppearance()));
        connect();
    } else if (type == QLatin1String("desktop_state")) {
        applyState(body);
    } else if (type == QLatin1String("desktop_credentials")) {
        requestCredentials(body);
    } else if (type == QLatin1String("desktop_auth")) {
        authenticationResult(body);
    } else if (type == QLatin1String("desktop_reconnect")) {
        connect();
    } else if (pageToRelay.contains(type)) {
        passToRelay(body);
    }
}

void MacRemoteDesktopSession::applyState(const QVariantMap& body) {
    publish(m_connected, boolOf(body, QStringLiteral("connected"), false));
    publish(m_retry, boolOf(body, QStringLiteral("retry"), false));
    publish(m_status, stringOf(body, QStringLiteral("status"), QString()));
    publish(m_backend, stringOf(body, QStringLiteral("backend"), QStringLiteral("auto")));
    publish(m_fps, integerOf(body, QStringLiteral("fps"), defaultFrameRate));
    publish(m_zoom, integerOf(body, QStringLiteral("zoom"), 100));
    publish(m_displayID, integerOf(body, QStringLiteral("displayId"), 0));
    QList<Display> displays;
    const QVariant list = body.value(QStringLiteral("displays"));
    if (list.typeId() == QMetaType::QVariantList) {
        const QVariantList elements = list.toList();
        bool allMaps = true;
        for (const QVariant& element : elements) {
            allMaps = allMaps && element.typeId() == QMetaType::QVariantMap;
        }
        if (allMaps) {
            for (const QVariant& element : elements) {
                const QVariantMap map = element.toMap();
                const std::optional<qint64> id = integerOf(map.value(QStringLiteral("id")));
                const QVariant name = map.value(QStringLiteral("name"));
                if (id && name.typeId() == QMetaType::QString) {
                    displays.append(Display{*id, name.toString()});
                }
            }
        }
    }
    publish(m_displays, std::move(displays));
    if (m_retry) {
        publish(m_needsLogin, false);
    }
}

void MacRemoteDesktopSession::passToRelay(const QVariantMap& body) {
    if (!m_ready) {
        return;
    }
    const std::optional<QByteArray> json = JsonWriter::write(QJsonObject::fromVariantMap(body));
    if (!json || json->size() >= maximumRelayMessageBytes) {
        return;
    }
    MessagePackValue::Map fields;
    for (auto it = body.begin(); it != body.end(); ++it) {
        const QVariant& value = it.value();
        if (value.typeId() == QMetaType::QString) {
            fields.insert(it.key(), MessagePackValue::fromString(value.toString()));
        } else if (value.typeId() == QMetaType::Bool) {
            fields.insert(it.key(), MessagePackValue::fromInt(value.toBool() ? 1 : 0));
        } else if (isNumber(value)) {
            const double number = value.toDouble();
            if (std::isfinite(number) && std::abs(number) < 9.2e18) {
                fields.insert(it.key(), MessagePackValue::fromInt(value.typeId() == QMetaType::Double
                                                                      ? qint64(std::trunc(number))
                                                                      : value.toLongLong()));
            }
        }
    }
    if (m_client && m_client->sendControl(fields)) {
        return;
    }
    tellDisconnected();
}

// ---- toolbar

void MacRemoteDesktopSession::send(const QString& action, const QVariant& value) {
    if (m_closed) {
        return;
    }
    if (action == QLatin1String("reconnect")) {
        connect();
        return;
    }
    if (action == QLatin1String("fps")) {
        const std::optional<qint64> rate = integerOf(value);
        if (rate && (*rate == 10 || *rate == 20 || *rate == 30)) {
            UserDefaults::standard().setValue(frameRateKey, *rate);
        }
    }
    QJsonObject argument{{QStringLiteral("action"), action}};
    if (value.isValid()) {
        argument.insert(QStringLiteral("value"), QJsonValue::fromVariant(value));
    }
    callPage(QStringLiteral("ui"), argument);
}

// ---- login flow

void MacRemoteDesktopSession::clearLoginAttempt() {
    m_loginRequestID.reset();
    m_pendingCredentials.reset();
    m_rememberLogin = false;
    m_usedSavedLogin = false;
    publish(m_needsLogin, false);
}

void MacRemoteDesktopSession::requestCredentials(const QVariantMap& body) {
    const std::optional<QString> id = optionalString(body, QStringLiteral("requestId"));
    if (!id || id->isEmpty() || id == m_loginRequestID) {
        return;
    }
    clearLoginAttempt();
    m_loginRequestID = *id;
    publish(m_needsUsername, boolOf(body, QStringLiteral("username"), true));
    const DesktopCredentialStore store(m_settings);
    const int generation = m_generation;
    QPointer<MacRemoteDesktopSession> self(this);
    m_credentialQueue.async([store, self, generation, id = *id] {
        const std::optional<DesktopLoginCredentials> saved = store.load();
        MainQueue::async([self, generation, id, saved] {
            MacRemoteDesktopSession* session = self.data();
            if (!session || session->m_closed || session->m_generation != generation ||
                session->m_loginRequestID != id) {
                return;
            }
            if (saved) {
                session->m_usedSavedLogin = true;
                session->submitLogin(saved->username, saved->password, true);
            } else {
                session->publish(session->m_needsLogin, true);
            }
        });
    });
}

void MacRemoteDesktopSession::submitLogin(const QString& username, const QString& password, bool remember) {
    if (m_closed || !m_loginRequestID) {
        return;
    }
    m_pendingCredentials = DesktopLoginCredentials{username, password};
    m_rememberLogin = remember;
    publish(m_needsLogin, false);
    callPage(QStringLiteral("ui"),
             QJsonObject{{QStringLiteral("action"), QStringLiteral("credentials")},
                         {QStringLiteral("requestId"), *m_loginRequestID},
                         {QStringLiteral("value"), QJsonObject{{QStringLiteral("username"), username},
                                                               {QStringLiteral("password"), password}}}});
    if (!remember) {
        forgetPassword(false);
    }
}

void MacRemoteDesktopSession::authenticationResult(const QVariantMap& body) {
    if (optionalString(body, QStringLiteral("requestId")) != m_loginRequestID) {
        return;
    }
    const QString state = stringOf(body, QStringLiteral("state"), QString());
    if (state == QLatin1String("authenticated") && m_rememberLogin && m_pendingCredentials) {
        const DesktopCredentialStore store(m_settings);
        const int generation = m_generation;
        QPointer<MacRemoteDesktopSession> self(this);
        m_credentialQueue.async([store, credentials = *m_pendingCredentials, self, generation] {
            bool saved = true;
            try {
                store.save(credentials);
            } catch (const std::exception&) {
                saved = false;
            }
            if (saved) {
                return;
            }
            MainQueue::async([self, generation] {
                MacRemoteDesktopSession* session = self.data();
                if (session && !session->m_closed && session->m_generation == generation) {
                    session->setNotice(saveFailedNotice);
                }
            });
        });
    } else if (state == QLatin1String("rejected") && m_usedSavedLogin) {
        m_credentialQueue.async([store = DesktopCredentialStore(m_settings)] { store.remove(); });
    }
    clearLoginAttempt();
}

void MacRemoteDesktopSession::forgetPassword(bool showNotice) {
    if (m_closed) {
        return;
    }
    m_credentialQueue.async([store = DesktopCredentialStore(m_settings)] { store.remove(); });
    if (showNotice) {
        setNotice(forgottenNotice);
    }
}

// ---- closing

void MacRemoteDesktopSession::close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    dropConnection();
    tellDisconnected();
    m_web->stop();
    m_web->removeMessageHandler();
    m_handler->session = nullptr;
}

} // namespace vl
