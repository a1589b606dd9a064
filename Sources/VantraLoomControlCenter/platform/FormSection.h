#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace vl {

// One section of a grouped settings form: a header above a rounded box whose rows are divided
// by thin lines. Settings pages are a column of these.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header, QWidget* parent = nullptr);

    // Appends a row holding `content`; returns the row so it can be hidden and shown with state.
    QWidget* addRow(QWidget* content);
    // Appends a row with a label on the left and `value` on the right. The labels of a section
    // share one width, so the values' left edges line up.
    QWidget* addLabeledRow(const QString& label, QWidget* value);

    QLabel* headerLabel() const { return m_header; }

protected:
    bool event(QEvent* event) override;

private:
    void alignLabels();

    QLabel* m_header;
    QWidget* m_box;
    QVBoxLayout* m_rows;
    QList<QLabel*> m_labels;
};

} // namespace vl
