#pragma once

#include "terminal/TerminalImageSource.h"

#include <QList>
#include <QUrl>

class QMimeData;

namespace vl {

// Reads what a paste or a drop carries into attachment sources.
class MacChatAttachmentReader {
public:
    // A local file whose content type (read from the file, else named by its extension) is or
    // inherits an image type.
    static bool isImage(const QUrl& url);

    // One source per URL (an image file as a file source, any other local file as a document;
    // a URL of another scheme gives nothing, whatever image data comes along); without URLs, the
    // PNG data, else the TIFF data, as a clipboard source. Empty when nothing is usable, so that
    // text is pasted as text.
    static QList<TerminalImageSource> sources(const QMimeData* data);

    MacChatAttachmentReader() = delete;
};

} // namespace vl
