#include "platform/FormSection.h"

#include "platform/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace vl {

namespace {

// The rounded box behind the rows, with a line above every visible row but the first.
class GroupBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::separator(palette()), 1));
        painter.setBrush(Theme::groupBackground(palette()));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), Theme::cornerRadius,
                                Theme::cornerRadius);
        bool first = true;
        for (QObject* child : children()) {
            auto* row = qobject_cast<QWidget*>(child);
            if (!row || row->isHidden()) {
                continue;
            }
            if (!first) {
                const qreal y = row->geometry().top() + 0.5;
                painter.drawLine(QPointF(Theme::rowPadding, y), QPointF(width() - Theme::rowPadding, y));
            }
            first = false;
        }
    }
};

} // namespace

FormSection::FormSection(const QString& header, QWidget* parent)
    : QWidget(parent),
      m_header(Theme::label(header, Theme::TextStyle::sectionHeader, Theme::Tone::secondary)),
      m_box(new GroupBox(this)), m_rows(new QVBoxLayout(m_box)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_header->setContentsMargins(Theme::rowPadding, 0, 0, 0);
    layout->addWidget(m_header);
    layout->addWidget(m_box);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
}

QWidget* FormSection::addRow(QWidget* content) {
    auto* row = new QWidget(m_box);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(Theme::rowPadding, Theme::rowPadding - 2, Theme::rowPadding,
                               Theme::rowPadding - 2);
    layout->addWidget(content);
    m_rows->addWidget(row);
    return row;
}

QWidget* FormSection::addLabeledRow(const QString& label, QWidget* value) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::rowSpacing * 2);
    QLabel* title = Theme::label(label);
    title->setWordWrap(false);
    layout->addWidget(title, 0, Qt::AlignTop);
    layout->addWidget(value, 1);
    m_labels.append(title);
    alignLabels();
    return addRow(holder);
}

void FormSection::alignLabels() {
    // Every label counts, shown or not, so the values stay put when rows come and go; a label
    // whose text changes asks for a new layout, which brings it back here.
    int widest = 0;
    for (const QLabel* label : std::as_const(m_labels)) {
        widest = std::max(widest, label->sizeHint().width());
    }
    for (QLabel* label : std::as_const(m_labels)) {
        label->setMinimumWidth(widest);
    }
}

bool FormSection::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        alignLabels();
        m_box->update(); // a row shown or hidden moves the lines
    }
    return QWidget::event(event);
}

} // namespace vl
