#pragma once

#include <QImage>
#include <QWidget>

#include <optional>

class QLabel;
class QMovie;

namespace vl {

class CheckerboardView;

// One version of an image: its title, a detail line (size, or why there is no picture) and the
// picture on a checkerboard.
class ImageColumn : public QWidget {
public:
    explicit ImageColumn(const QString& title, QWidget* parent = nullptr);

    void show(const std::optional<QImage>& image, const QString& detail);
    void showMovie(QMovie* movie, const QString& detail);
    using QWidget::show;

    QString title() const;
    QString detail() const;
    CheckerboardView* canvas() const { return canvas_; }

private:
    QLabel* title_;
    QLabel* detail_;
    CheckerboardView* canvas_;
};

} // namespace vl
