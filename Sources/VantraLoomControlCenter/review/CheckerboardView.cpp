#include "review/CheckerboardView.h"

#include "platform/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace vl {

CheckerboardView::CheckerboardView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(40, 40);
}

std::pair<QColor, QColor> CheckerboardView::greys(bool dark) {
    return dark ? std::pair{QColor::fromRgbF(0.16, 0.16, 0.16), QColor::fromRgbF(0.22, 0.22, 0.22)}
                : std::pair{QColor::fromRgbF(0.97, 0.97, 0.97), QColor::fromRgbF(0.9, 0.9, 0.9)};
}

void CheckerboardView::setImage(const QImage& image) {
    if (movie_) {
        disconnect(movie_, nullptr, this, nullptr);
    }
    movie_ = nullptr;
    image_ = image;
    update();
}

void CheckerboardView::setMovie(QMovie* movie) {
    image_ = QImage();
    movie_ = movie;
    if (movie_) {
        connect(movie_, &QMovie::frameChanged, this, [this] { update(); });
        movie_->start();
    }
    update();
}

QImage CheckerboardView::current() const {
    return movie_ ? movie_->currentImage() : image_;
}

bool CheckerboardView::pixelArt() const {
    const QImage image = current();
    const int largest = std::max(image.width(), image.height());
    return largest >= 1 && largest <= 64;
}

QRectF CheckerboardView::imageRect() const {
    const QImage image = current();
    const QRectF area = QRectF(rect()).adjusted(8, 8, -8, -8);
    if (image.isNull() || area.isEmpty()) {
        return {};
    }
    QSizeF size = QSizeF(image.size()) / image.devicePixelRatioF();
    if (pixelArt() || size.width() > area.width() || size.height() > area.height()) {
        size.scale(area.size(), Qt::KeepAspectRatio);
    }
    return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void CheckerboardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto [base, alternate] = greys(Theme::isDark(palette()));
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.save();
    painter.setClipPath(rounded);
    painter.fillRect(rect(), base);
    for (int y = 0; y < height(); y += 8) {
        for (int x = (y / 8) % 2 ? 8 : 0; x < width(); x += 16) {
            painter.fillRect(QRect(x, y, 8, 8), alternate);
        }
    }
    const QImage image = current();
    if (!image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, !pixelArt());
        painter.drawImage(imageRect(), image);
    }
    painter.restore();
    painter.setPen(QPen(Theme::separator(palette()), 1));
    painter.drawPath(rounded);
}

} // namespace vl
