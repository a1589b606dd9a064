#include "platform/Updater.h"

#include "platform/PlatformFailure.h"
#include "platform/UserDefaults.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QXmlStreamReader>

#include <algorithm>

namespace vl {

namespace {

const QString sparkleNamespace = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

// Texts from the feed and the network are shown as they are, never as rich text.
void setPlainInformativeText(QMessageBox* box, const QString& text) {
    box->setInformativeText(text);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
    }
}

PlatformError updaterError(int code, const QString& text) {
    return PlatformError(Updater::errorDomain, code, {{PlatformError::localizedDescriptionKey, text}});
}

QUrl webPage(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
                   !url.host().isEmpty()
               ? url
               : QUrl();
}

} // namespace

Updater::Updater(Configuration configuration, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_network(new QNetworkAccessManager(this)),
      m_timer(new QTimer(this)) {
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] { check(false); });
}

Updater::~Updater() {
    if (m_reply) {
        m_reply->abort();
    }
}

void Updater::start() {
    if (m_started) {
        return;
    }
    const QString scheme = m_configuration.feedURL.scheme().toLower();
    if (!m_configuration.feedURL.isValid() || m_configuration.feedURL.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        throw PlatformFailure(updaterError(feedInvalidError, QStringLiteral("更新地址无效。")));
    }
    m_started = true;
    emit canCheckForUpdatesChanged(canCheckForUpdates());
    schedule();
}

bool Updater::automaticallyChecksForUpdates() const {
    return m_configuration.defaults && m_configuration.defaults->boolValue(automaticChecksKey, false);
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    if (!m_configuration.defaults || on == automaticallyChecksForUpdates()) {
        return;
    }
    m_configuration.defaults->setValue(automaticChecksKey, on);
    emit automaticallyChecksForUpdatesChanged(on);
    schedule();
}

bool Updater::automaticallyDownloadsUpdates() const {
    return m_configuration.defaults && m_configuration.defaults->boolValue(automaticDownloadsKey, false);
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) {
    if (!m_configuration.defaults || on == automaticallyDownloadsUpdates()) {
        return;
    }
    m_configuration.defaults->setValue(automaticDownloadsKey, on);
    emit automaticallyDownloadsUpdatesChanged(on);
}

std::optional<QDateTime> Updater::lastUpdateCheckDate() const {
    if (!m_configuration.defaults) {
        return std::nullopt;
    }
    const QDateTime date =
        QDateTime::fromString(m_configuration.defaults->stringValue(lastCheckKey), Qt::ISODateWithMs);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

void Updater::checkForUpdates() {
    check(true);
}

bool Updater::isAutomaticCheckScheduled() const {
    return m_timer->isActive();
}

void Updater::schedule() {
    m_timer->stop();
    if (!m_started || !automaticallyChecksForUpdates()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::optional<QDateTime> last = lastUpdateCheckDate();
    const qint64 interval = m_configuration.checkInterval.count();
    qint64 wait = 0;
    if (last && *last <= now) {
        wait = std::max<qint64>(0, interval - last->msecsTo(now));
    }
    m_timer->start(std::chrono::milliseconds(std::min<qint64>(wait, std::numeric_limits<int>::max())));
}

void Updater::check(bool userInitiated) {
    if (!canCheckForUpdates()) {
        return;
    }
    m_timer->stop();
    QNetworkRequest request(m_configuration.feedURL);
    request.setTransferTimeout(30000);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("VantraLoom/%1 (%2)")
                          .arg(m_configuration.currentVersion, m_configuration.currentBuild));
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    // A feed that grows beyond the limit is cut off instead of being read into memory.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > maxFeedBytes) {
            reply->setProperty("vl.tooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, userInitiated] { finished(reply, userInitiated); });
    emit canCheckForUpdatesChanged(false);
}

void Updater::finished(QNetworkReply* reply, bool userInitiated) {
    reply->deleteLater();
    m_reply = nullptr;
    if (m_configuration.defaults) {
        m_configuration.defaults->setValue(lastCheckKey,
                                           QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    }
    emit lastUpdateCheckDateChanged();
    emit canCheckForUpdatesChanged(canCheckForUpdates());
    schedule();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->property("vl.tooLarge").toBool()) {
        abort(updaterError(feedInvalidError, QStringLiteral("更新信息过大，已停止读取。")), userInitiated);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        abort(updaterError(feedUnreachableError, QStringLiteral("无法获取更新信息：") + reply->errorString()),
              userInitiated);
        return;
    }
    if (status < 200 || status > 299) {
        abort(updaterError(feedUnreachableError, QStringLiteral("更新服务器返回 HTTP %1。").arg(status)),
              userInitiated);
        return;
    }
    std::optional<UpdateItem> item;
    try {
        item = newestItem(reply->readAll());
    } catch (const PlatformFailure& failure) {
        abort(failure.error(), userInitiated);
        return;
    }
    if (item && isNewer(*item)) {
        emit didFindValidUpdate(*item);
        showFound(*item);
        return;
    }
    emit didNotFindUpdate();
    emit didAbort(updaterError(noUpdateError, QStringLiteral("当前已是最新版本")));
    if (userInitiated) {
        showMessage(QStringLiteral("当前已是最新版本"),
                    QStringLiteral("VantraLoom %1 (%2)")
                        .arg(m_configuration.currentVersion, m_configuration.currentBuild));
    }
}

void Updater::abort(const PlatformError& error, bool userInitiated) {
    emit didAbort(error);
    if (userInitiated) {
        showMessage(QStringLiteral("更新未完成"), error.description());
    }
}

bool Updater::isNewer(const UpdateItem& item) const {
    if (item.displayVersion != item.version) {
        const int byVersion = compareVersions(item.displayVersion, m_configuration.currentVersion);
        if (byVersion != 0) {
            return byVersion > 0;
        }
    }
    return compareVersions(item.version, m_configuration.currentBuild) > 0;
}

int Updater::compareVersions(const QString& a, const QString& b) {
    static const QRegularExpression separators(QStringLiteral("[.\\-+_ ]"));
    const QStringList left = a.trimmed().split(separators, Qt::SkipEmptyParts);
    const QStringList right = b.trimmed().split(separators, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const QString l = i < left.size() ? left[i] : QStringLiteral("0");
        const QString r = i < right.size() ? right[i] : QStringLiteral("0");
        bool lNumber = false;
        bool rNumber = false;
        const qulonglong ln = l.toULongLong(&lNumber);
        const qulonglong rn = r.toULongLong(&rNumber);
        if (lNumber && rNumber) {
            if (ln != rn) {
                return ln < rn ? -1 : 1;
            }
        } else if (lNumber != rNumber) {
            return lNumber ? 1 : -1; // "1.0" is newer than "1.0-beta"
        } else if (const int byText = QString::compare(l, r); byText != 0) {
            return byText < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<UpdateItem> Updater::newestItem(const QByteArray& feed) {
    const auto invalid = [] {
        return PlatformFailure(updaterError(feedInvalidError, QStringLiteral("更新信息格式无效。")));
    };
    if (feed.size() > maxFeedBytes) {
        throw invalid();
    }
    QXmlStreamReader xml(feed);
    std::optional<UpdateItem> newest;
    bool sawRss = false;
    auto consider = [&newest](const UpdateItem& item) {
        if (item.version.isEmpty()) {
            return;
        }
        if (!newest || compareVersions(item.version, newest->version) > 0) {
            newest = item;
        }
    };
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        if (!sawRss) {
            if (xml.name() != QLatin1String("rss")) {
                throw invalid();
            }
            sawRss = true;
            continue;
        }
        if (xml.name() != QLatin1String("item")) {
            continue;
        }
        UpdateItem item;
        QString shortVersion;
        while (xml.readNextStartElement()) {
            const bool sparkle = xml.namespaceUri() == sparkleNamespace;
            if (sparkle && xml.name() == QLatin1String("version")) {
                item.version = xml.readElementText().trimmed();
            } else if (sparkle && xml.name() == QLatin1String("shortVersionString")) {
                shortVersion = xml.readElementText().trimmed();
            } else if (xml.namespaceUri().isEmpty() && xml.name() == QLatin1String("link")) {
                item.releasePage = webPage(xml.readElementText());
            } else if (xml.namespaceUri().isEmpty() && xml.name() == QLatin1String("enclosure")) {
                const QXmlStreamAttributes attributes = xml.attributes();
                if (item.version.isEmpty()) {
                    item.version =
                        attributes.value(sparkleNamespace, QStringLiteral("version")).toString().trimmed();
                }
                if (shortVersion.isEmpty()) {
                    shortVersion = attributes.value(sparkleNamespace, QStringLiteral("shortVersionString"))
                                       .toString()
                                       .trimmed();
                }
                xml.skipCurrentElement();
            } else {
                xml.skipCurrentElement();
            }
        }
        item.displayVersion = shortVersion.isEmpty() ? item.version : shortVersion;
        consider(item);
    }
    if (xml.hasError() || !sawRss) {
        throw invalid();
    }
    return newest;
}

void Updater::showFound(const UpdateItem& item) {
    if (!m_configuration.showsUserInterface) {
        return;
    }
    const QUrl page = item.releasePage.isValid() && !item.releasePage.isEmpty()
                          ? item.releasePage
                          : m_configuration.fallbackPage;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("软件更新"),
                                QStringLiteral("发现新版本 %1").arg(item.displayVersion));
    box->setTextFormat(Qt::PlainText);
    setPlainInformativeText(box, QStringLiteral("当前版本 %1 (%2)。在浏览器中打开发布页下载新版本。")
                                     .arg(m_configuration.currentVersion, m_configuration.currentBuild));
    QPushButton* open = box->addButton(QStringLiteral("打开发布页"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("稍后"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(open, &QPushButton::clicked, box, [page] { QDesktopServices::openUrl(page); });
    box->open();
}

void Updater::showMessage(const QString& text, const QString& detail) {
    if (!m_configuration.showsUserInterface) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("软件更新"), text);
    box->setTextFormat(Qt::PlainText);
    setPlainInformativeText(box, detail);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace vl
