#include "review/ImageComparisonView.h"

#include "Shared/records/SessionFileChunk.h"
#include "platform/ByteCount.h"
#include "platform/UUIDText.h"
#include "review/CodeLanguage.h"
#include "review/ImageColumn.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMovie>
#include <QPointer>
#include <QUuid>
#include <QtConcurrent>

#include <sys/stat.h>

namespace vl {

ImageComparisonView::ImageComparisonView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
}

QString ImageComparisonView::describe(QSize pixels, const QString& size) {
    if (!pixels.isValid() || pixels.width() <= 0) {
        return size;
    }
    return QStringLiteral("%1 × %2 · ").arg(pixels.width()).arg(pixels.height()) + size;
}

QString ImageComparisonView::copyName(const QString& name) {
    const QString last = CodeLanguage::lastPathComponent(name);
    if (SessionFileChunk::isAcceptableName(last)) {
        return last;
    }
    const QString withExtension = QStringLiteral("image.") + CodeLanguage::pathExtension(last);
    return SessionFileChunk::isAcceptableName(withExtension) && !withExtension.endsWith(u'.')
               ? withExtension
               : QStringLiteral("image");
}

std::optional<QuickLook::Thumbnail> ImageComparisonView::thumbnail(const QByteArray& data,
                                                                   const QString& name, QString* folderUsed,
                                                                   QString* fileUsed) {
    const QString folder =
        QDir::tempPath() + QStringLiteral("/VantraLoom-Image-") + UUIDText::string(QUuid::createUuid());
    // Exclusive: an existing folder (or link) of that name is never used.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
        return std::nullopt;
    }
    const QString path = folder + u'/' + copyName(name);
    if (folderUsed) {
        *folderUsed = folder;
    }
    if (fileUsed) {
        *fileUsed = path;
    }
    std::optional<QuickLook::Thumbnail> result;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner) &&
        file.write(data) == data.size() && file.flush()) {
        file.close();
        result = QuickLook::thumbnail(path, QSize(2048, 2048));
    }
    file.close();
    QDir(folder).removeRecursively();
    return result;
}

void ImageComparisonView::show(const std::vector<ImageVersion>& versions) {
    ++generation_;
    for (ImageColumn* column : columns_) {
        layout()->removeWidget(column);
        delete column;
    }
    columns_.clear();
    for (const ImageVersion& version : versions) {
        auto* column = new ImageColumn(version.title, this);
        layout()->addWidget(column);
        columns_.push_back(column);
        column->setVisible(true);
        if (!version.data) {
            column->show(std::nullopt, version.note.value_or(QStringLiteral("没有这个版本")));
            continue;
        }
        const QByteArray data = *version.data;
        const QString size = ByteCount::file(data.size());
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        const QByteArray format = reader.format();
        // SVG decodes here too, but has no pixel size of its own: the thumbnail path reports that.
        const bool vector = format.startsWith("svg");
        if (!vector && reader.canRead()) {
            if (reader.supportsAnimation() && reader.imageCount() > 1) {
                auto* movieBuffer = new QBuffer;
                movieBuffer->setData(data);
                auto* movie = new QMovie(movieBuffer, QByteArray());
                movieBuffer->setParent(movie);
                column->showMovie(movie, describe(reader.size(), size));
                continue;
            }
            const QImage image = reader.read();
            if (!image.isNull()) {
                column->show(image, describe(image.size(), size));
                continue;
            }
        }
        column->show(std::nullopt, QStringLiteral("正在生成预览… · ") + size);
        const QPointer<ImageColumn> target(column);
        const QPointer<ImageComparisonView> self(this);
        const int generation = generation_;
        const QString name = version.name;
        auto future = QtConcurrent::run([data, name] { return thumbnail(data, name); });
        auto* watcher = new QFutureWatcher<std::optional<QuickLook::Thumbnail>>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [=, this] {
            watcher->deleteLater();
            const bool current = self && target && generation == generation_;
            if (current) {
                const auto result = watcher->result();
                if (result) {
                    target->show(result->image,
                                 describe(result->vector ? QSize() : result->image.size(), size));
                } else {
                    target->show(std::nullopt, QStringLiteral("无法显示此图片格式 · ") + size);
                }
            }
            emit thumbnailSettled(current);
        });
        watcher->setFuture(future);
    }
}

} // namespace vl
