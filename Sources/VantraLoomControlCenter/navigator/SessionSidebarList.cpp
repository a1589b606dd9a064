#include "navigator/SessionSidebarList.h"

#include "navigator/SessionNavigatorWindow.h"
#include "navigator/SessionSidebarModel.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"

#include <QApplication>
#include <QHash>
#include <QHelpEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolTip>

namespace vl {

namespace {

constexpr int headerHeight = 26;
constexpr int headerLeft = 6;
constexpr int headerRight = 8;
constexpr int symbolSize = 14;
constexpr int headerSpacing = 5;
constexpr int minimumGap = 4;
constexpr int rowLeft = 10;
constexpr int rowRight = 8;
constexpr int dotSize = 7;
constexpr int rowSpacing = 8;
constexpr int lineSpacing = 1;
constexpr int workingDot = 6;

QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

} // namespace

// ---- painting ------------------------------------------------------------------------------

class SessionSidebarList::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(SessionSidebarList* list) : QStyledItemDelegate(list), m_list(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {option.rect.width(), m_list->m_model->group(index) ? headerHeight : rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QPalette& palette = option.palette;
        const Geometry geometry = m_list->layout(option.rect, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (const SessionDirectory::Group* group = m_list->m_model->group(index)) {
            symbol(group->id.isEmpty() ? QStringLiteral("terminal") : QStringLiteral("folder"),
                   Theme::color(Theme::Tone::secondary, palette))
                .paint(painter, geometry.icon);
            painter->setFont(headerFont());
            painter->setPen(Theme::color(Theme::Tone::secondary, palette));
            painter->drawText(geometry.title, Qt::AlignLeft | Qt::AlignVCenter, geometry.shownTitle);
            if (const int attention = group->attention(); attention >= 1) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(Theme::color(Theme::Tone::orange, palette));
                const qreal radius = geometry.badge.height() / 2.0;
                painter->drawRoundedRect(QRectF(geometry.badge), radius, radius);
                painter->setFont(badgeFont());
                painter->setPen(Qt::white);
                painter->drawText(geometry.badge, Qt::AlignCenter, QString::number(attention));
            } else if (group->working() >= 1) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(Theme::color(Theme::Tone::green, palette));
                painter->drawEllipse(geometry.badge);
            }
            painter->restore();
            return;
        }
        const SessionDirectory::Row* row = m_list->m_model->row(index);
        if (!row) {
            painter->restore();
            return;
        }
        // The window's own state: the view's options do not carry it on every platform.
        const bool active = m_list->isActiveWindow();
        const QRectF background = QRectF(option.rect).adjusted(4, 1, -4, -1);
        if (option.state.testFlag(QStyle::State_Selected)) {
            QColor selected = active ? Theme::color(Theme::Tone::accent, palette)
                                     : Theme::color(Theme::Tone::secondary, palette);
            selected.setAlphaF(active ? 0.22f : 0.15f);
            painter->setPen(Qt::NoPen);
            painter->setBrush(selected);
            painter->drawRoundedRect(background, 5, 5);
        } else if (option.state.testFlag(QStyle::State_MouseOver)) {
            QColor hover = palette.color(QPalette::WindowText);
            hover.setAlphaF(0.06f);
            painter->setPen(Qt::NoPen);
            painter->setBrush(hover);
            painter->drawRoundedRect(background, 5, 5);
        }
        painter->setPen(Qt::NoPen);
        painter->setBrush(SessionNavigatorSidebar::statusColor(row->agent.status, palette));
        painter->drawEllipse(geometry.icon);
        painter->setFont(titleFont());
        painter->setPen(Theme::color(Theme::Tone::primary, palette));
        painter->drawText(geometry.title, Qt::AlignLeft | Qt::AlignVCenter, geometry.shownTitle);
        painter->setFont(detailFont());
        painter->setPen(Theme::color(active ? Theme::Tone::secondary : Theme::Tone::tertiary, palette));
        painter->drawText(geometry.detail, Qt::AlignLeft | Qt::AlignVCenter, geometry.shownDetail);
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip) {
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        }
        const Geometry geometry = m_list->layout(option.rect, index);
        QString tip;
        if (const SessionDirectory::Group* group = m_list->m_model->group(index)) {
            tip = group->title;
            if (geometry.badge.contains(event->pos())) {
                if (const int attention = group->attention(); attention >= 1) {
                    tip = QString::number(attention) + QStringLiteral(" 个会话需要处理");
                } else if (const int working = group->working(); working >= 1) {
                    tip = QString::number(working) + QStringLiteral(" 个会话工作中");
                }
            }
        } else if (const SessionDirectory::Row* row = m_list->m_model->row(index)) {
            tip = geometry.titleElided && geometry.title.contains(event->pos())
                      ? row->title
                      : SessionNavigatorSidebar::secondLine(row->agent);
        }
        if (tip.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(event->globalPos(), Theme::plainToolTip(tip), view->viewport(), option.rect);
        }
        return true;
    }

private:
    // Symbols made once per name and colour: painting runs for every header in view.
    const QIcon& symbol(const QString& name, const QColor& color) const {
        const QString key = name + QLatin1Char(' ') + color.name(QColor::HexArgb);
        auto found = m_symbols.find(key);
        if (found == m_symbols.end()) {
            found = m_symbols.insert(key, Symbols::icon(name, color));
        }
        return *found;
    }

    SessionSidebarList* m_list;
    mutable QHash<QString, QIcon> m_symbols;
};

// ---- the list ------------------------------------------------------------------------------

SessionSidebarList::SessionSidebarList(SessionSidebarModel* model, QWidget* parent)
    : QTreeView(parent), m_model(model) {
    setObjectName(QStringLiteral("sessionList"));
    setModel(model);
    setItemDelegate(new Delegate(this));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setIndentation(0);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setAccessibleName(QStringLiteral("会话"));
    // Groups are always open: each one is expanded as it arrives.
    connect(model, &QAbstractItemModel::rowsInserted, this, &SessionSidebarList::expandNewGroups);
    expandNewGroups({}, 0, model->rowCount() - 1);
}

QFont SessionSidebarList::titleFont() {
    return systemFont(10);
}

QFont SessionSidebarList::detailFont() {
    return systemFont(8);
}

QFont SessionSidebarList::headerFont() {
    return systemFont(9, QFont::DemiBold);
}

QFont SessionSidebarList::badgeFont() {
    return systemFont(7.5, QFont::Bold);
}

void SessionSidebarList::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        viewport()->update();
    }
}

void SessionSidebarList::expandNewGroups(const QModelIndex& parent, int first, int last) {
    if (parent.isValid()) {
        return;
    }
    for (int row = first; row <= last; ++row) {
        expand(m_model->index(row, 0));
    }
}

SessionSidebarList::Geometry SessionSidebarList::geometry(const QModelIndex& index) const {
    return layout(visualRect(index), index);
}

SessionSidebarList::Geometry SessionSidebarList::layout(const QRect& rect, const QModelIndex& index) const {
    Geometry geometry;
    if (const SessionDirectory::Group* group = m_model->group(index)) {
        const int middle = rect.center().y();
        geometry.icon = QRect(rect.left() + headerLeft, middle - symbolSize / 2, symbolSize, symbolSize);
        int right = rect.right() - headerRight;
        if (const int attention = group->attention(); attention >= 1) {
            const QFontMetrics metrics(badgeFont());
            const int width = metrics.horizontalAdvance(QString::number(attention)) + 10;
            const int height = metrics.height() + 2;
            geometry.badge = QRect(right - width + 1, middle - height / 2, width, height);
            right = geometry.badge.left() - minimumGap - 1;
        } else if (group->working() >= 1) {
            geometry.badge = QRect(right - workingDot + 1, middle - workingDot / 2, workingDot, workingDot);
            right = geometry.badge.left() - minimumGap - 1;
        }
        const int left = geometry.icon.right() + 1 + headerSpacing;
        const QFontMetrics metrics(headerFont());
        // The whole width the list gives the title, whatever the sidebar's width.
        geometry.shownTitle =
            metrics.elidedText(group->title, Qt::ElideMiddle, std::max(0, right - left + 1));
        geometry.titleElided = geometry.shownTitle != group->title;
        geometry.title = QRect(left, rect.top(), std::max(0, right - left + 1), rect.height());
        return geometry;
    }
    const SessionDirectory::Row* row = m_model->row(index);
    if (!row) {
        return geometry;
    }
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics detailMetrics(detailFont());
    const int middle = rect.center().y();
    geometry.icon = QRect(rect.left() + rowLeft, middle - dotSize / 2, dotSize, dotSize);
    const int left = geometry.icon.right() + 1 + rowSpacing;
    const int width = std::max(0, rect.right() - rowRight - left + 1);
    const int textHeight = titleMetrics.height() + lineSpacing + detailMetrics.height();
    const int top = rect.top() + (rect.height() - textHeight) / 2;
    geometry.shownTitle = titleMetrics.elidedText(row->title, Qt::ElideRight, width);
    geometry.titleElided = geometry.shownTitle != row->title;
    geometry.title = QRect(left, top, width, titleMetrics.height());
    const QString detail = SessionNavigatorSidebar::secondLine(row->agent);
    geometry.shownDetail = detailMetrics.elidedText(detail, Qt::ElideRight, width);
    geometry.detailElided = geometry.shownDetail != detail;
    geometry.detail = QRect(left, geometry.title.bottom() + 1 + lineSpacing, width, detailMetrics.height());
    return geometry;
}

} // namespace vl
