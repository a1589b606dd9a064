#include "infrastructure/SettingsPageHost.h"

#include <QVBoxLayout>

namespace vl {

SettingsPageHost::SettingsPageHost(Builder content, int selection, QWidget* parent)
    : QWidget(parent), m_selection(selection), m_content(std::move(content)),
      m_container(new SettingsPageContainer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_container);
    rebuild();
}

void SettingsPageHost::setSelection(int selection) {
    m_selection = selection;
    rebuild();
}

void SettingsPageHost::setContent(Builder content) {
    m_content = std::move(content);
    rebuild();
}

void SettingsPageHost::rebuild() {
    if (m_content) {
        m_container->show(m_selection, m_content(m_selection));
    }
}

} // namespace vl
