#pragma once

#include <QWidget>

namespace vl {

// A small spinning indicator of work whose length is unknown. It animates only while visible.
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ActivityIndicator(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    int m_timer = 0;
    int m_step = 0;
};

} // namespace vl
