#include "terminal/TerminalImageSource.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include <algorithm>

namespace vl {

namespace {

bool namesAnImage(const QMimeType& type) {
    if (!type.isValid()) {
        return false;
    }
    const QStringList ancestors = type.allAncestors();
    auto isImage = [](const QString& name) { return name.startsWith(QLatin1String("image/")); };
    return isImage(type.name()) || std::any_of(ancestors.cbegin(), ancestors.cend(), isImage);
}

} // namespace

bool TerminalImageSource::isImageFile(const QUrl& url) {
    if (!url.isLocalFile()) {
        return false;
    }
    const QString path = url.toLocalFile();
    const QMimeDatabase types;
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable()) {
        const QMimeType type = types.mimeTypeForFile(info, QMimeDatabase::MatchDefault);
        if (!type.isDefault()) {
            return namesAnImage(type);
        }
    }
    return namesAnImage(types.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension));
}

TerminalImageSource TerminalImageSource::forFile(const QUrl& url) {
    return isImageFile(url) ? file(url) : document(url);
}

} // namespace vl
