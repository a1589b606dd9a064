#include "settings/EqualSegments.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace vl {

EqualSegments::EqualSegments(const QStringList& labels, const QStringList& tooltips, QWidget* parent)
    : QWidget(parent), m_group(new QButtonGroup(this)) {
    m_group->setExclusive(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels.at(i), this);
        button->setCheckable(true);
        // Low hugging and compression resistance: the row takes the width it is given.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        button->setMinimumWidth(40);
        if (i < tooltips.size())
            button->setToolTip(tooltips.at(i));
        m_group->addButton(button, i);
        layout->addWidget(button, 1);
    }
    connect(m_group, &QButtonGroup::idClicked, this, [this](int index) {
        if (onChange)
            onChange(index);
    });
}

int EqualSegments::selection() const {
    return m_group->checkedId();
}

void EqualSegments::setSelection(int index) {
    if (QAbstractButton* button = m_group->button(index)) {
        if (!button->isChecked())
            button->setChecked(true);
    }
}

QAbstractButton* EqualSegments::segment(int index) const {
    return m_group->button(index);
}

int EqualSegments::count() const {
    return static_cast<int>(m_group->buttons().size());
}

} // namespace vl
