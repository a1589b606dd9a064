#include "platform/QuickLook.h"

#include "platform/ByteCount.h"
#include "platform/HtmlCharset.h"
#include "platform/Theme.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QMovie>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedLayout>
#include <QSvgRenderer>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace vl {

namespace {

// Files larger than this are not read for a preview.
constexpr qint64 previewLimit = 64 * 1024 * 1024;

QString suffixOf(const QString& path) {
    return QFileInfo(path).suffix().toLower();
}

bool isSvg(const QString& path) {
    const QString suffix = suffixOf(path);
    return suffix == u"svg" || suffix == u"svgz";
}

bool isPdf(const QString& path) {
    return suffixOf(path) == u"pdf";
}

QImage renderSvg(const QString& path, QSize size) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return {};
    }
    QSize natural = renderer.defaultSize();
    if (natural.isEmpty()) {
        natural = size;
    }
    const QSize target = natural.scaled(size, Qt::KeepAspectRatio);
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

QImage renderPdf(const QString& path, QSize size) {
    QPdfDocument document;
    if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1) {
        return {};
    }
    const QSizeF points = document.pagePointSize(0);
    if (points.isEmpty()) {
        return {};
    }
    return document.render(0, points.toSize().scaled(size, Qt::KeepAspectRatio));
}

// A document that never loads anything named in the page: no files, no network.
class InertDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

} // namespace

std::optional<QuickLook::Thumbnail> QuickLook::thumbnail(const QString& path, QSize size) {
    if (isSvg(path)) {
        QImage image = renderSvg(path, size);
        return image.isNull() ? std::nullopt : std::optional(Thumbnail{image, true});
    }
    if (isPdf(path)) {
        QImage image = renderPdf(path, size);
        return image.isNull() ? std::nullopt : std::optional(Thumbnail{image, true});
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize natural = reader.size();
    if (natural.isValid() && (natural.width() > size.width() || natural.height() > size.height())) {
        reader.setScaledSize(natural.scaled(size, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    return Thumbnail{image, false};
}

QuickLookPreview::QuickLookPreview(QWidget* parent) : QWidget(parent) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
}

QuickLookPreview::~QuickLookPreview() {
    clearViews();
}

void QuickLookPreview::clearViews() {
    while (stack_->count() > 0) {
        QWidget* widget = stack_->widget(0);
        stack_->removeWidget(widget);
        delete widget;
    }
    // The view goes first: it still reads its document while it is torn down.
    delete pdfDocument_;
    pdfDocument_ = nullptr;
    kind_.clear();
}

void QuickLookPreview::close() {
    clearViews();
    path_.clear();
}

void QuickLookPreview::setPath(const QString& path, const std::optional<QString>& text) {
    clearViews();
    path_ = path;
    if (path.isEmpty()) {
        return;
    }
    const QFileInfo info(path);
    QWidget* view = nullptr;

    if (isPdf(path)) {
        auto* document = new QPdfDocument(this);
        if (document->load(path) == QPdfDocument::Error::None) {
            auto* pdf = new QPdfView(this);
            pdf->setDocument(document);
            pdf->setPageMode(QPdfView::PageMode::MultiPage);
            pdf->setZoomMode(QPdfView::ZoomMode::FitToWidth);
            pdfDocument_ = document;
            view = pdf;
            kind_ = QStringLiteral("pdf");
        } else {
            delete document;
        }
    }
    if (!view && isSvg(path)) {
        const QImage image = renderSvg(path, QSize(2048, 2048));
        if (!image.isNull()) {
            auto* label = new QLabel(this);
            label->setAlignment(Qt::AlignCenter);
            label->setPixmap(QPixmap::fromImage(image).scaled(QSize(900, 700), Qt::KeepAspectRatio,
                                                              Qt::SmoothTransformation));
            view = label;
            kind_ = QStringLiteral("svg");
        }
    }
    if (!view) {
        QImageReader reader(path);
        if (reader.canRead()) {
            if (reader.supportsAnimation() && reader.imageCount() > 1) {
                auto* label = new QLabel(this);
                label->setAlignment(Qt::AlignCenter);
                auto* movie = new QMovie(path, QByteArray(), label);
                label->setMovie(movie);
                movie->start();
                view = label;
                kind_ = QStringLiteral("movie");
            } else if (const auto thumb = QuickLook::thumbnail(path, QSize(4096, 4096))) {
                auto* label = new QLabel(this);
                label->setAlignment(Qt::AlignCenter);
                label->setPixmap(QPixmap::fromImage(thumb->image));
                auto* scroll = new QScrollArea(this);
                scroll->setWidget(label);
                scroll->setWidgetResizable(true);
                scroll->setAlignment(Qt::AlignCenter);
                view = scroll;
                kind_ = QStringLiteral("image");
            }
        }
    }
    if (!view && info.size() <= previewLimit) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
        QFile file(path);
        if (type.inherits(QStringLiteral("text/plain")) && file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            const auto given = [&] { return text ? *text : QString::fromUtf8(bytes); };
            if (type.inherits(QStringLiteral("text/html"))) {
                auto* browser = new QTextBrowser(this);
                browser->setOpenLinks(false);
                browser->setOpenExternalLinks(false);
                auto* document = new InertDocument(browser);
                const std::optional<QString> declared = HtmlCharset::decode(bytes);
                document->setHtml(declared ? *declared : given());
                browser->setDocument(document);
                view = browser;
                kind_ = QStringLiteral("html");
            } else {
                auto* plain = new QPlainTextEdit(this);
                plain->setReadOnly(true);
                plain->setPlainText(given());
                view = plain;
                kind_ = QStringLiteral("text");
            }
        }
    }
    if (!view) {
        // Name, type and size under the type's icon.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
        auto* box = new QWidget(this);
        auto* layout = new QVBoxLayout(box);
        layout->addStretch();
        auto* icon = new QLabel(box);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(
            QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName())).pixmap(96, 96));
        layout->addWidget(icon);
        for (const QString& line : {info.fileName(), type.comment(), ByteCount::file(info.size())}) {
            QLabel* label = Theme::label(line, Theme::TextStyle::body, Theme::Tone::secondary, box);
            label->setAlignment(Qt::AlignCenter);
            layout->addWidget(label);
        }
        layout->addStretch();
        view = box;
        kind_ = QStringLiteral("icon");
    }
    stack_->addWidget(view);
    stack_->setCurrentWidget(view);
}

} // namespace vl
