#include "review/ImageColumn.h"

#include "platform/Theme.h"
#include "review/CheckerboardView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QTextDocument>
#include <QVBoxLayout>

namespace vl {

ImageColumn::ImageColumn(const QString& title, QWidget* parent) : QWidget(parent) {
    title_ = Theme::label(title, Theme::TextStyle::headline, Theme::Tone::primary, this);
    title_->setWordWrap(false);
    QFont titleFont = title_->font();
    titleFont.setPixelSize(12);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    detail_ = Theme::label(QString(), Theme::TextStyle::caption, Theme::Tone::secondary, this);
    detail_->setWordWrap(false);
    QFont detailFont = detail_->font();
    detailFont.setPixelSize(11);
    detail_->setFont(detailFont);
    detail_->setMinimumWidth(0);
    detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    canvas_ = new CheckerboardView(this);
    canvas_->setAccessibleName(title);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(title_, 0, Qt::AlignBaseline);
    header->addWidget(detail_, 1, Qt::AlignBaseline);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addLayout(header);
    layout->addWidget(canvas_, 1);
}

void ImageColumn::show(const std::optional<QImage>& image, const QString& detail) {
    canvas_->setImage(image.value_or(QImage()));
    detail_->setText(detail);
    detail_->setToolTip(Qt::convertFromPlainText(detail));
}

void ImageColumn::showMovie(QMovie* movie, const QString& detail) {
    movie->setParent(this);
    canvas_->setMovie(movie);
    detail_->setText(detail);
    detail_->setToolTip(Qt::convertFromPlainText(detail));
}

QString ImageColumn::title() const {
    return title_->text();
}

QString ImageColumn::detail() const {
    return detail_->text();
}

} // namespace vl
