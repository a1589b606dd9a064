#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>

class QPdfDocument;
class QStackedLayout;

namespace vl {

// In-process previews and thumbnails of files from Hosts. Nothing is handed to another program:
// images through Qt's decoders, SVG through Qt SVG, PDF pages through Qt PDF, text as plain text,
// HTML as a text document that loads no resources; anything else as an icon with name, type and size.
class QuickLook {
public:
    struct Thumbnail {
        QImage image;
        // Vector formats (SVG, PDF) have no pixel size of their own.
        bool vector = false;
    };

    // A picture of the file fitting `size` (device pixels), or none when no decoder can draw it.
    // Blocking: call it off the main thread.
    static std::optional<Thumbnail> thumbnail(const QString& path, QSize size);

    QuickLook() = delete;
};

// The preview pane: shows one file at a time, read once from disk when it is set.
class QuickLookPreview : public QWidget {
    Q_OBJECT
public:
    explicit QuickLookPreview(QWidget* parent = nullptr);
    ~QuickLookPreview() override;

    // Shows the file at `path`; an empty path shows nothing. `text` is the file's text as the
    // application reads it: a text file is shown as it, and so is an HTML page that declares no
    // charset of its own (by a mark or a meta tag). Without it such files are read as UTF-8.
    void setPath(const QString& path, const std::optional<QString>& text = std::nullopt);
    QString path() const { return path_; }
    // Drops what is shown and releases the file.
    void close();

    // What the pane shows now, for tests: "image", "movie", "svg", "pdf", "text", "html", "icon" or "".
    QString kind() const { return kind_; }

private:
    void clearViews();

    QStackedLayout* stack_;
    QPdfDocument* pdfDocument_ = nullptr;
    QString path_;
    QString kind_;
};

} // namespace vl
