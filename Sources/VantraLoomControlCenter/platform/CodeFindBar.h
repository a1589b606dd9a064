#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace vl {

class CodeSurface;

// The code view's find bar: a field, previous and next, a count, and Done. Every match is
// painted; the current one is selected. Matching ignores letter case.
class CodeFindBar : public QWidget {
    Q_OBJECT
public:
    CodeFindBar(CodeSurface* surface, QWidget* parent = nullptr);

    // Shows the bar and puts the cursor in its field with the text selected.
    void open();
    void close();

    QLineEdit* field() const { return field_; }
    QLabel* countLabel() const { return count_; }
    void findNext();
    void findPrevious();
    // The text changed under the bar: search again.
    void refresh();

    // At most this many matches are collected and painted.
    static constexpr qsizetype matchLimit = 10000;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void search();
    void select(qsizetype index);

    CodeSurface* surface_;
    QLineEdit* field_;
    QToolButton* previous_;
    QToolButton* next_;
    QLabel* count_;
    qsizetype current_ = -1;
};

} // namespace vl
