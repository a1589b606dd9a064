#pragma once

#include <QColor>
#include <QWidget>

namespace vl {

// A filled circle of one colour, `size` points across: status and activity dots.
class DotView : public QWidget {
public:
    DotView(int size, QColor color, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

} // namespace vl
