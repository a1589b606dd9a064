#include "infrastructure/SettingsPageContainer.h"

#include <QVBoxLayout>

namespace vl {

namespace {
const char* const kindProperty = "vl.pageKind";
}

SettingsPageContainer::SettingsPageContainer(QWidget* parent) : QWidget(parent) {}

QWidget* SettingsPageContainer::page(int index) const {
    QWidget* hosting = hostingView(index);
    if (!hosting || !hosting->layout() || hosting->layout()->count() == 0) {
        return nullptr;
    }
    return hosting->layout()->itemAt(0)->widget();
}

void SettingsPageContainer::show(int index, const SettingsPageContent& content) {
    if (index < 0 || index >= pageCount) {
        return;
    }
    QWidget* hosting = m_pages.value(index);
    if (hosting) {
        if (hosting->property(kindProperty).toString() != content.kind) {
            // Another kind of page: the root is replaced in place; the hosting view stays put.
            if (QWidget* old = page(index)) {
                hosting->layout()->removeWidget(old);
                old->deleteLater();
            }
            hosting->layout()->addWidget(content.make());
            hosting->setProperty(kindProperty, content.kind);
        }
    } else {
        hosting = new QWidget(this);
        hosting->setObjectName(QStringLiteral("settings-page-%1").arg(index));
        auto* layout = new QVBoxLayout(hosting);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content.make());
        hosting->setProperty(kindProperty, content.kind);
        hosting->hide();
        m_pages.insert(index, hosting);
    }
    if (m_selected == index) {
        return; // already attached; its frame is left as it is
    }
    if (m_selected) {
        m_pages.value(*m_selected)->hide();
    }
    m_selected = index;
    hosting->setGeometry(rect());
    hosting->show();
}

void SettingsPageContainer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_selected) {
        m_pages.value(*m_selected)->setGeometry(rect());
    }
}

} // namespace vl
