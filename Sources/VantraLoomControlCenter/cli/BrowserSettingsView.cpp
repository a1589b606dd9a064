#include "cli/BrowserSettingsView.h"

#include "platform/Error.h"
#include "platform/FormSection.h"
#include "platform/Paths.h"
#include "platform/Theme.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace vl {

BrowserSettingsView::BrowserSettingsView(MacBrowserConnection connection, QWidget* parent)
    : QWidget(parent), m_connection(std::move(connection)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::pageMargin, Theme::pageMargin, Theme::pageMargin, Theme::pageMargin);
    auto* section = new FormSection(QStringLiteral("Chrome 插件"), this);
    layout->addWidget(section);
    layout->addStretch();

    m_statusLabel = Theme::label(m_status);
    m_statusLabel->setObjectName(QStringLiteral("browser-status"));
    Theme::makeSelectable(m_statusLabel);
    section->addRow(m_statusLabel);

    auto* install = new QPushButton(QStringLiteral("安装连接组件"));
    auto* check = new QPushButton(QStringLiteral("检测连接"));
    install->setObjectName(QStringLiteral("browser-install"));
    check->setObjectName(QStringLiteral("browser-check"));
    m_actions = Theme::buttonRow({install, check});
    section->addRow(m_actions);

    auto* folder = new QPushButton(QStringLiteral("打开插件目录"));
    auto* chrome = new QPushButton(QStringLiteral("打开 Chrome 扩展管理"));
    chrome->setObjectName(QStringLiteral("browser-open-chrome"));
    section->addRow(Theme::buttonRow({folder, chrome}));

    section->addRow(Theme::label(
        QStringLiteral(
            "插件尚未上架商店：打开扩展管理，开启开发者模式，加载插件目录，然后在插件中开启浏览器协助。"),
        Theme::TextStyle::caption, Theme::Tone::secondary));
    section->addRow(Theme::label(
        QStringLiteral(
            "开启后，已连接的 VL Agent 可以读取网页、输入、点击和管理标签页；在插件中关闭即可停止后续操作。"),
        Theme::TextStyle::caption, Theme::Tone::secondary));

    connect(install, &QPushButton::clicked, this, [this] { perform(true); });
    connect(check, &QPushButton::clicked, this, [this] { perform(false); });
    connect(folder, &QPushButton::clicked, this, &BrowserSettingsView::openExtensionFolder);
    connect(chrome, &QPushButton::clicked, this, &BrowserSettingsView::openChrome);
    refresh();
}

void BrowserSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // After the page is on screen, and only when nothing was started before.
    QTimer::singleShot(0, this, [this] {
        if (!m_checked) {
            perform(false);
        }
    });
}

void BrowserSettingsView::perform(bool install) {
    if (m_busy) {
        return;
    }
    m_busy = true;
    m_checked = true;
    refresh();
    const QPointer<BrowserSettingsView> self(this);
    (void)QtConcurrent::run([self, connection = m_connection, install] {
        QString status;
        try {
            if (install) {
                connection.run({QStringLiteral("install")});
            }
            status = MacBrowserConnection::statusText(connection.run({QStringLiteral("status")}));
        } catch (...) {
            status = Error::describe(std::current_exception());
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, status] {
                self->m_status = status;
                self->m_busy = false;
                self->refresh();
                emit self->finished();
            },
            Qt::QueuedConnection);
    });
}

void BrowserSettingsView::openChrome() {
    if (!m_launchChrome(QStringLiteral("chrome://extensions"))) {
        m_status = QStringLiteral("请先安装 Chrome。");
        refresh();
    }
}

void BrowserSettingsView::openExtensionFolder() {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(Paths::vantraloomDirectory() + QStringLiteral("/browser/extension")));
}

bool BrowserSettingsView::launchInstalledChrome(const QString& address) {
    for (const char* name : {"google-chrome-stable", "google-chrome", "chromium"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty()) {
            QProcess::startDetached(path, {address});
            return true;
        }
    }
    return false;
}

void BrowserSettingsView::refresh() {
    m_statusLabel->setText(m_status);
    m_actions->setEnabled(!m_busy);
}

} // namespace vl
