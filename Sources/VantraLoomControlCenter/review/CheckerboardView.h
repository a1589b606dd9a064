#pragma once

#include <QImage>
#include <QMovie>
#include <QPointer>
#include <QWidget>

namespace vl {

// A rounded checkerboard that makes transparency visible, with one picture drawn on it, inset by 8.
// Pictures whose largest side is 1 to 64 pixels (icons, pixel art) are scaled to fill, with hard
// pixel edges; larger ones are only scaled down.
class CheckerboardView : public QWidget {
public:
    explicit CheckerboardView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    // An animated picture, played while shown.
    void setMovie(QMovie* movie);
    const QImage& image() const { return image_; }

    // The rectangle the picture is drawn into, and whether it is enlarged with hard edges.
    QRectF imageRect() const;
    bool pixelArt() const;

    // The two greys of the appearance: base and alternate.
    static std::pair<QColor, QColor> greys(bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage current() const;

    QImage image_;
    QPointer<QMovie> movie_;
};

} // namespace vl
