#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace vltest {

// A tiny HTTP/1.1 server on loopback for tests: answers GET and HEAD requests for the paths it
// was given with fixed responses (404 for others) and closes each connection after its answer.
class HttpTestServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/xml";
    };

    explicit HttpTestServer(QObject* parent = nullptr);

    // Listens on 127.0.0.1 on a free port.
    bool listen();
    QUrl url(const QString& path) const;
    quint16 port() const { return m_server.serverPort(); }

    void setResponse(const QString& path, Response response) {
        m_responses.insert(path, std::move(response));
    }
    int requestCount(const QString& path) const { return m_counts.value(path); }

private:
    void serve(class QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QString, Response> m_responses;
    QHash<QString, int> m_counts;
};

} // namespace vltest
