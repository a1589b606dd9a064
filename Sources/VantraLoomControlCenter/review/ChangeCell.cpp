#include "review/ChangeCell.h"

#include "platform/ApplicationFont.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"
#include "review/ChangeNode.h"
#include "review/ChangeTreeModel.h"
#include "review/DiffDocument.h"
#include "review/FilePreviewContent.h"

#include <QApplication>
#include <QPainter>

namespace vl {

namespace {

QFont sized(int pixels, QFont::Weight weight = QFont::Normal, bool fixed = false) {
    QFont font = fixed ? ApplicationFont::fixedFont() : QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Draws the last component of a path and, fainter, the folder it is in; returns the right edge.
void drawFileName(QPainter* painter, const QString& path, QRect area, const QPalette& palette,
                  qreal opacity) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    const QString rest = slash < 0 ? QString() : path.left(slash);
    painter->save();
    painter->setOpacity(opacity);
    const QFont nameFont = sized(13);
    const QFontMetrics nameMetrics(nameFont);
    const QString shownName = nameMetrics.elidedText(name, Qt::ElideMiddle, area.width());
    painter->setFont(nameFont);
    painter->setPen(palette.color(QPalette::Text));
    painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shownName);
    const int used = nameMetrics.horizontalAdvance(shownName) + 5;
    if (!rest.isEmpty() && used < area.width()) {
        const QFont restFont = sized(11);
        const QFontMetrics restMetrics(restFont);
        painter->setFont(restFont);
        painter->setPen(Theme::color(Theme::Tone::tertiary, palette));
        const QRect restArea = area.adjusted(used, 0, 0, 0);
        painter->drawText(restArea, Qt::AlignVCenter | Qt::AlignLeft,
                          restMetrics.elidedText(rest, Qt::ElideLeft, restArea.width()));
    }
    painter->restore();
}

// Draws badges from the right edge leftwards; returns the left edge they reached.
int drawBadges(QPainter* painter, const std::vector<ChangeCell::Badge>& badges, QRect area,
               const QPalette& palette) {
    const QFont font = sized(11, QFont::Medium);
    const QFontMetrics metrics(font);
    painter->setFont(font);
    int right = area.right();
    for (auto badge = badges.rbegin(); badge != badges.rend(); ++badge) {
        const int width = metrics.horizontalAdvance(badge->text);
        painter->setPen(Theme::color(Theme::Tone(badge->tone), palette));
        painter->drawText(QRect(right - width, area.top(), width, area.height()), Qt::AlignVCenter,
                          badge->text);
        right -= width + 6;
    }
    return right;
}

} // namespace

std::vector<ChangeCell::Badge> ChangeCell::badges(const ChangeNode& node) {
    std::vector<Badge> result;
    const int tertiary = int(Theme::Tone::tertiary);
    if (node.kind == ChangeNode::Kind::touched) {
        result.push_back({QStringLiteral("已提交或无差异"), tertiary});
        return result;
    }
    if (node.kind != ChangeNode::Kind::change) {
        return result;
    }
    const ReviewFileInfo& file = node.file;
    if (file.isPrivate) {
        result.push_back({QStringLiteral("私密"), tertiary});
    } else if (file.binary) {
        result.push_back(
            {FilePreviewContent::isImage(file.path) ? QStringLiteral("图片") : QStringLiteral("二进制"),
             tertiary});
    } else {
        if (file.additions >= 1) {
            result.push_back(
                {QStringLiteral("+") + QString::number(file.additions), int(Theme::Tone::green)});
        }
        if (file.deletions >= 1) {
            result.push_back(
                {QStringLiteral("\u2212") + QString::number(file.deletions), int(Theme::Tone::red)});
        }
    }
    return result;
}

QSize ChangeCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ChangeNode* node = ChangeTreeModel::node(index);
    const int width = option.rect.width() > 0 ? option.rect.width() : 200;
    if (node && node->kind == ChangeNode::Kind::repository) {
        return {width, 40};
    }
    if (node && node->kind == ChangeNode::Kind::note) {
        const QFontMetrics metrics(sized(11));
        const QRect bounds =
            metrics.boundingRect(QRect(0, 0, std::max(60, width - 12), 1000), Qt::TextWordWrap, node->note);
        return {width, std::max(26, bounds.height() + 8)};
    }
    return {width, 26};
}

void ChangeCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                       const QModelIndex& index) const {
    const ChangeNode* node = ChangeTreeModel::node(index);
    if (!node) {
        return;
    }
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    // On a selected row every text takes the selection's text colour.
    QPalette palette = option.palette;
    if (option.state & QStyle::State_Selected) {
        const QColor selected = palette.color(QPalette::HighlightedText);
        for (const auto role : {QPalette::Text, QPalette::WindowText}) {
            palette.setColor(role, selected);
        }
        palette.setColor(QPalette::Window, palette.color(QPalette::Highlight));
    }
    const QRect area = option.rect.adjusted(2, 3, -6, -3);
    painter->save();
    switch (node->kind) {
    case ChangeNode::Kind::repository: {
        const QRect iconRect(area.left(), area.center().y() - 8, 16, 16);
        Symbols::icon(QStringLiteral("folder.fill"), Theme::color(Theme::Tone::accent, palette))
            .paint(painter, iconRect);
        const QRect text = area.adjusted(22, 0, 0, 0);
        painter->setFont(sized(13, QFont::DemiBold));
        painter->setPen(palette.color(QPalette::Text));
        const QRect title(text.left(), text.top(), text.width(), text.height() / 2 + 1);
        painter->drawText(title, Qt::AlignBottom | Qt::AlignLeft,
                          QFontMetrics(painter->font())
                              .elidedText(node->repository.repository, Qt::ElideRight, title.width()));
        painter->setFont(sized(11));
        painter->setPen(Theme::color(Theme::Tone::secondary, palette));
        const QRect detail(text.left(), title.bottom() + 1, text.width(), text.height() - title.height());
        painter->drawText(
            detail, Qt::AlignTop | Qt::AlignLeft,
            QFontMetrics(painter->font())
                .elidedText(ChangeNode::repositoryDetail(node->repository), Qt::ElideRight, detail.width()));
        break;
    }
    case ChangeNode::Kind::change:
    case ChangeNode::Kind::touched: {
        const bool change = node->kind == ChangeNode::Kind::change;
        painter->setFont(sized(11, QFont::Bold, true));
        painter->setPen(change ? DiffDocument::statusColor(node->file.status).resolve(palette)
                               : Theme::color(Theme::Tone::tertiary, palette));
        const QString letter = change ? DiffDocument::statusLetter(node->file.status) : QStringLiteral("·");
        painter->drawText(QRect(area.left(), area.top(), 12, area.height()), Qt::AlignCenter, letter);
        QRect rest = area.adjusted(18, 0, 0, 0);
        if (change && node->touched) {
            const int size = 6;
            const QRect dot(rest.right() - size, rest.center().y() - size / 2, size, size);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(Theme::color(Theme::Tone::accent, palette));
            painter->drawEllipse(dot);
            rest.setRight(dot.left() - 6);
        }
        const int badgesLeft = drawBadges(painter, badges(*node), rest, palette);
        rest.setRight(badgesLeft - 6);
        drawFileName(painter, change ? node->file.path : node->path, rest, palette, change ? 1.0 : 0.75);
        break;
    }
    case ChangeNode::Kind::note:
        painter->setFont(sized(11));
        painter->setPen(Theme::color(Theme::Tone::secondary, palette));
        painter->drawText(area.adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::TextWordWrap, node->note);
        break;
    }
    painter->restore();
}

} // namespace vl
