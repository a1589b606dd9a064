#pragma once

#include "platform/QuickLook.h"

#include <QByteArray>
#include <QWidget>

#include <optional>
#include <vector>

namespace vl {

class ImageColumn;

// One version of an image file: absent data means the version does not exist.
struct ImageVersion {
    QString title;
    QString name; // a path is allowed; only its last component is used
    std::optional<QByteArray> data;
    std::optional<QString> note;
};

// Versions of one image side by side, each on a checkerboard with its size. Data Qt cannot decode
// at once goes through a thumbnail of a private temporary copy, made on a worker thread.
class ImageComparisonView : public QWidget {
    Q_OBJECT
public:
    explicit ImageComparisonView(QWidget* parent = nullptr);

    void show(const std::vector<ImageVersion>& versions);
    using QWidget::show;

    const std::vector<ImageColumn*>& columns() const { return columns_; }

    // "1920 × 1080 · 245.0 kB", or the size alone for a picture without a pixel size.
    static QString describe(QSize pixels, const QString& size);

    // Writes the data to a new private folder under the temporary directory, takes a thumbnail and
    // removes the folder again, whatever happened. `folder` and `file` report what was used.
    static std::optional<QuickLook::Thumbnail> thumbnail(const QByteArray& data, const QString& name,
                                                         QString* folder = nullptr, QString* file = nullptr);
    // The name the temporary copy gets: the last component when it is a plain file name, else
    // "image" with the extension.
    static QString copyName(const QString& name);

signals:
    // A thumbnail finished; `applied` is false when a newer show() had replaced its column.
    void thumbnailSettled(bool applied);

private:
    std::vector<ImageColumn*> columns_;
    int generation_ = 0;
};

} // namespace vl
