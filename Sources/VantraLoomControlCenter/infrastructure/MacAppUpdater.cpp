#include "infrastructure/MacAppUpdater.h"

#include "BuildConfig.h"
#include "platform/PlatformFailure.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"

namespace vl {

MacAppUpdater& MacAppUpdater::shared() {
    static MacAppUpdater* instance =
        new MacAppUpdater(Configuration{QStringLiteral(VL_VERSION), QStringLiteral(VL_BUILD_NUMBER),
                                        QStringLiteral(VL_APPCAST_URL), nullptr, true});
    return *instance;
}

MacAppUpdater::MacAppUpdater(Configuration configuration, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_status(QStringLiteral("尚未检查更新")) {
    if (!m_configuration.defaults) {
        m_configuration.defaults = &UserDefaults::standard();
    }
    m_version = m_configuration.shortVersion.value_or(QStringLiteral("开发版")) + QStringLiteral(" (") +
                m_configuration.buildNumber.value_or(QStringLiteral("—")) + QLatin1Char(')');
}

MacAppUpdater::~MacAppUpdater() = default;

void MacAppUpdater::start() {
    if (m_controller) {
        return;
    }
    const QString feed = m_configuration.feedAddress.value_or(QString());
    if (feed.isEmpty()) {
        m_status = QStringLiteral("请安装正式版以使用应用内更新");
        emit changed();
        return;
    }
    m_controller = new Updater(
        Updater::Configuration{QUrl(feed), m_configuration.shortVersion.value_or(QString()),
                               m_configuration.buildNumber.value_or(QString()), m_configuration.defaults,
                               downloadURL, m_configuration.showsUserInterface},
        this);
    connect(m_controller, &Updater::canCheckForUpdatesChanged, this, &MacAppUpdater::mirror);
    connect(m_controller, &Updater::automaticallyChecksForUpdatesChanged, this, &MacAppUpdater::mirror);
    connect(m_controller, &Updater::automaticallyDownloadsUpdatesChanged, this, &MacAppUpdater::mirror);
    connect(m_controller, &Updater::lastUpdateCheckDateChanged, this, &MacAppUpdater::mirror);
    connect(m_controller, &Updater::didFindValidUpdate, this, [this](const UpdateItem& item) {
        m_failed = false;
        m_status = QStringLiteral("发现新版本 ") + item.displayVersion;
        emit changed();
    });
    connect(m_controller, &Updater::didNotFindUpdate, this, [this] {
        m_failed = false;
        m_status = QStringLiteral("当前已是最新版本");
        emit changed();
    });
    connect(m_controller, &Updater::didAbort, this, [this](const PlatformError& error) {
        if (error.domain() == Updater::errorDomain && error.code() == Updater::noUpdateError) {
            return;
        }
        m_failed = true;
        m_status = QStringLiteral("更新未完成：") + error.description();
        emit changed();
    });
    mirror();
    try {
        m_controller->start();
    } catch (const PlatformFailure& failure) {
        m_failed = true;
        m_status = QStringLiteral("更新服务启动失败：") + failure.description();
    }
    mirror();
}

void MacAppUpdater::check() {
    if (!m_canCheck || !m_controller) {
        return;
    }
    m_failed = false;
    m_status = QStringLiteral("正在检查更新…");
    emit changed();
    m_controller->checkForUpdates();
}

void MacAppUpdater::setAutomaticChecks(bool on) {
    if (!m_controller) {
        return;
    }
    if (!on) {
        m_controller->setAutomaticallyDownloadsUpdates(false);
    }
    m_controller->setAutomaticallyChecksForUpdates(on);
}

void MacAppUpdater::setAutomaticInstallation(bool on) {
    if (!m_controller) {
        return;
    }
    if (on) {
        m_controller->setAutomaticallyChecksForUpdates(true);
    }
    m_controller->setAutomaticallyDownloadsUpdates(on);
}

void MacAppUpdater::mirror() {
    m_canCheck = m_controller->canCheckForUpdates();
    m_automaticChecks = m_controller->automaticallyChecksForUpdates();
    m_automaticInstallation = m_controller->automaticallyDownloadsUpdates();
    m_lastChecked = m_controller->lastUpdateCheckDate();
    emit changed();
}

} // namespace vl
