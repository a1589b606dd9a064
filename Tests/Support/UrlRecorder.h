#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace vltest {

// Takes the place of the desktop's URL opener for the given schemes while it lives, so a test
// sees what QDesktopServices::openUrl was asked to open instead of starting a browser or file
// manager.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    explicit UrlRecorder(QStringList schemes = {QStringLiteral("file"), QStringLiteral("http"),
                                                QStringLiteral("https")});
    ~UrlRecorder() override;

    const QList<QUrl>& opened() const { return m_opened; }

public slots:
    void open(const QUrl& url) { m_opened.append(url); }

private:
    QStringList m_schemes;
    QList<QUrl> m_opened;
};

} // namespace vltest
