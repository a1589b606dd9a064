#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QMap>
#include <QString>

#include <functional>

namespace vl {

// How one relay client describes its connection attempt: "connection." events with text fields,
// handed to one callback, so a failed connection can be understood from the diagnostic log
// without recording secrets. The client owns one of these; the process-wide sink is where the
// application installs the callback every later client copies.
class ConnectionDiagnostics {
public:
    using Fields = QMap<QString, QString>;
    // An event name ("connection." + event) and its fields. It is called synchronously on the
    // thread that raised the event, so it must be safe to call from any thread.
    using Handler = std::function<void(const QString& event, const Fields& fields)>;

    // The process-wide sink: replaced and read under a lock. The application installs its handler
    // once, before any client exists.
    static void setHandler(Handler handler);
    static Handler handler();

    // Without a handler of its own, the sink's handler of this moment is copied: a client made
    // before the application installs its handler stays silent for life.
    explicit ConnectionDiagnostics(ConnectionSettings settings, Handler handler = nullptr);

    // A random UUID in upper-case text, one per client: the "attempt" field.
    const QString& diagnosticID() const { return m_diagnosticID; }
    bool isEnabled() const { return static_cast<bool>(m_handler); }

    // Calls the handler with "connection." + `event` and the base fields, which `fields` override
    // key by key. Does nothing without a handler.
    void diagnose(const QString& event, const Fields& fields = {}) const;

    // "attempt", "endpoint", "mode", "transport", "passwordConfigured", "hostConfigured",
    // "tlsPinConfigured" of `settings`.
    static Fields baseFields(const ConnectionSettings& settings, const QString& attempt);
    // Scheme "://" host ":" port of the URL as stored: "invalid" for a scheme or host that is
    // absent or a text that does not parse; the explicit port, else 443 for exactly "wss", else 80.
    static QString endpoint(const QString& relayURL);
    // "authentication", "tls_pin", "host", "protocol" or "transport", by the words of the text.
    static QString failureCategory(const QString& text);

private:
    ConnectionSettings m_settings;
    Handler m_handler;
    QString m_diagnosticID;
};

} // namespace vl
