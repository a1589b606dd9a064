#include "platform/DisclosureGroup.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace vl {

DisclosureGroup::DisclosureGroup(const QString& title, QWidget* parent)
    : QWidget(parent), m_header(new QToolButton(this)), m_content(new QWidget(this)),
      m_contentLayout(new QVBoxLayout(m_content)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_header->setObjectName(QStringLiteral("disclosure-header"));
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setAutoRaise(true);
    setTitle(title);
    layout->addWidget(m_header, 0, Qt::AlignLeft);
    // The content sits under the title, past the arrow.
    m_contentLayout->setContentsMargins(18, 0, 0, 0);
    layout->addWidget(m_content);
    setExpanded(true);
    connect(m_header, &QToolButton::clicked, this, [this] {
        setExpanded(!m_expanded);
        emit toggled(m_expanded);
    });
}

void DisclosureGroup::setTitle(const QString& title) {
    m_title = title;
    // The title may be an address from outside: an "&" in it is a character, not a mnemonic.
    m_header->setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    m_header->setAccessibleName(title);
}

void DisclosureGroup::setExpanded(bool expanded) {
    m_expanded = expanded;
    m_header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_content->setVisible(expanded);
}

} // namespace vl
