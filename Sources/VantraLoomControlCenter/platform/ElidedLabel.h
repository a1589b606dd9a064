#pragma once

#include <QLabel>

namespace vl {

// A one-line plain-text label that, when it is too narrow, leaves out part of its text and shows
// "…" there: by default its middle ("/home/me/…/src/main.c · C"), so both ends stay readable.
// text() keeps the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideMiddle);

    // What is drawn at the current width.
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_;
};

} // namespace vl
