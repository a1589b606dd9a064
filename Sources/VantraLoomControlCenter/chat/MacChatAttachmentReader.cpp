#include "chat/MacChatAttachmentReader.h"

#include <QMimeData>

namespace vl {

bool MacChatAttachmentReader::isImage(const QUrl& url) {
    return TerminalImageSource::isImageFile(url);
}

QList<TerminalImageSource> MacChatAttachmentReader::sources(const QMimeData* data) {
    QList<TerminalImageSource> sources;
    if (!data) {
        return sources;
    }
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) {
                sources.append(isImage(url) ? TerminalImageSource::file(url)
                                            : TerminalImageSource::document(url));
            }
        }
        return sources;
    }
    for (const char* type : {"image/png", "image/tiff"}) {
        if (data->hasFormat(QLatin1String(type))) {
            sources.append(TerminalImageSource::clipboard(data->data(QLatin1String(type))));
            break;
        }
    }
    return sources;
}

} // namespace vl
