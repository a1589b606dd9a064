#include "platform/Symbols.h"

#include "platform/Paths.h"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <memory>
#include <optional>

namespace vl {

namespace {

// Symbol name → icon file in Resources/icons/.
const QHash<QString, QString>& table() {
    static const QHash<QString, QString> files = {
        {QStringLiteral("checkmark"), QStringLiteral("checkmark.svg")},
        {QStringLiteral("chevron.left"), QStringLiteral("chevron.left.svg")},
        {QStringLiteral("chevron.right"), QStringLiteral("chevron.right.svg")},
        {QStringLiteral("ellipsis"), QStringLiteral("ellipsis.svg")},
        {QStringLiteral("minus.magnifyingglass"), QStringLiteral("minus.magnifyingglass.svg")},
        {QStringLiteral("plus.magnifyingglass"), QStringLiteral("plus.magnifyingglass.svg")},
        {QStringLiteral("rectangle.3.group"), QStringLiteral("rectangle.3.group.svg")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("checkmark.circle.fill.svg")},
        {QStringLiteral("desktopcomputer"), QStringLiteral("desktopcomputer.svg")},
        {QStringLiteral("display"), QStringLiteral("display.svg")},
        {QStringLiteral("network"), QStringLiteral("network.svg")},
        {QStringLiteral("plus"), QStringLiteral("plus.svg")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("arrow.clockwise.svg")},
        {QStringLiteral("gearshape"), QStringLiteral("gearshape.svg")},
        {QStringLiteral("circle.fill"), QStringLiteral("circle.fill.svg")},
        {QStringLiteral("doc"), QStringLiteral("doc.svg")},
        {QStringLiteral("folder"), QStringLiteral("folder.svg")},
        {QStringLiteral("folder.fill"), QStringLiteral("folder.fill.svg")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("magnifyingglass.svg")},
        {QStringLiteral("sidebar.left"), QStringLiteral("sidebar.left.svg")},
        {QStringLiteral("macwindow"), QStringLiteral("macwindow.svg")},
        {QStringLiteral("doc.on.clipboard"), QStringLiteral("doc.on.clipboard.svg")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("doc.on.doc.svg")},
        {QStringLiteral("exclamationmark.circle"), QStringLiteral("exclamationmark.circle.svg")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("exclamationmark.circle.fill.svg")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("exclamationmark.triangle.svg")},
        {QStringLiteral("point.3.connected.trianglepath.dotted"),
         QStringLiteral("point.3.connected.trianglepath.dotted.svg")},
        {QStringLiteral("paperclip"), QStringLiteral("paperclip.svg")},
        {QStringLiteral("plusminus.circle"), QStringLiteral("plusminus.circle.svg")},
        {QStringLiteral("terminal"), QStringLiteral("terminal.svg")},
        {QStringLiteral("arrow.up"), QStringLiteral("arrow.up.svg")},
        {QStringLiteral("photo"), QStringLiteral("photo.svg")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("xmark.circle.fill.svg")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("folder.badge.plus.svg")},
        {QStringLiteral("minus.circle"), QStringLiteral("minus.circle.svg")},
    };
    return files;
}

// Renders the SVG at the requested size and fills its shape with one colour.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString file, std::optional<QColor> color)
        : m_file(std::move(file)), m_color(color), m_renderer(std::make_shared<QSvgRenderer>(m_file)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawImage(rect, render(rect.size() * scale, mode));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        return QPixmap::fromImage(render(size, mode));
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        QPixmap pixmap = QPixmap::fromImage(render(size * scale, mode));
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    QIconEngine* clone() const override { return new SymbolIconEngine(*this); }
    QString key() const override { return QStringLiteral("vl.symbol"); }
    bool isNull() override { return !m_renderer->isValid(); }

private:
    QImage render(const QSize& size, QIcon::Mode mode) const {
        QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // Keep the symbol's proportions inside a non-square box.
        const QSizeF drawn = QSizeF(m_renderer->defaultSize()).scaled(QSizeF(size), Qt::KeepAspectRatio);
        m_renderer->render(
            &painter,
            QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn));
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colorFor(mode));
        return image;
    }

    QColor colorFor(QIcon::Mode mode) const {
        const QPalette palette = QApplication::palette();
        if (mode == QIcon::Disabled) {
            QColor disabled = m_color.value_or(palette.color(QPalette::WindowText));
            disabled.setAlphaF(disabled.alphaF() * 0.35);
            return disabled;
        }
        if (mode == QIcon::Selected && !m_color) {
            return palette.color(QPalette::HighlightedText);
        }
        return m_color.value_or(palette.color(QPalette::WindowText));
    }

    QString m_file;
    std::optional<QColor> m_color;
    std::shared_ptr<QSvgRenderer> m_renderer;
};

QIcon makeIcon(const QString& name, std::optional<QColor> color) {
    const QString file = Symbols::filePath(name);
    if (file.isEmpty() || !QFileInfo::exists(file)) {
        return QIcon();
    }
    return QIcon(new SymbolIconEngine(file, color));
}

} // namespace

QStringList Symbols::names() {
    QStringList list = table().keys();
    list.sort();
    return list;
}

bool Symbols::contains(const QString& name) {
    return table().contains(name);
}

QIcon Symbols::icon(const QString& name) {
    return makeIcon(name, std::nullopt);
}

QIcon Symbols::icon(const QString& name, const QColor& color) {
    return makeIcon(name, color);
}

QString Symbols::filePath(const QString& name) {
    const auto it = table().constFind(name);
    return it == table().cend() ? QString() : Paths::resourcesDirectory() + QStringLiteral("/icons/") + *it;
}

} // namespace vl
