#include "navigator/AgentListView.h"

#include "navigator/AgentListModel.h"
#include "platform/Symbols.h"
#include "platform/Theme.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolTip>

namespace vl {

namespace {

// Sizes of a row, in device-independent pixels.
constexpr int sidePadding = 18;
constexpr int verticalPadding = 11;
constexpr int spacing = 11;
constexpr int dotSize = 8;
constexpr int dotTop = 7;
constexpr int lineSpacing = 4;
constexpr int badgeSpacing = 6;
constexpr int minimumGap = 8;
constexpr int copyWidth = 28;
constexpr int copyHeight = 24;
constexpr int dividerIndent = 44;
constexpr int summaryLines = 2;

QFont pixelFont(const QFont& base, int size, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

// At most `lines` lines of `text` wrapped at `width`; the last one ends in "…" when text is left.
QStringList wrapped(const QString& text, const QFont& font, int width, int lines, bool* elided) {
    QStringList result;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    *elided = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        if (result.size() == lines - 1) {
            const QString rest = text.mid(line.textStart());
            const QString shown = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            *elided = shown != rest;
            result.append(shown);
            break;
        }
        result.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return result;
}

// One row laid out: where each part goes and what text it shows.
struct RowLayout {
    AgentListView::RowGeometry geometry;
    QString name;
    bool nameElided = false;
    QString badge;
    QStringList summary;
    bool summaryElided = false;

    static int height(const QFont& base) {
        return verticalPadding + QFontMetrics(AgentListView::nameFont(base)).height() + lineSpacing +
               summaryLines * QFontMetrics(AgentListView::summaryFont(base)).lineSpacing() + verticalPadding +
               1;
    }

    RowLayout(const QRect& rect, const AgentRecord& agent, const QFont& base) {
        const QFontMetrics nameMetrics(AgentListView::nameFont(base));
        const QFontMetrics badgeMetrics(AgentListView::badgeFont(base));
        const QFontMetrics summaryMetrics(AgentListView::summaryFont(base));
        const int top = rect.top() + verticalPadding;
        const int right = rect.right() - sidePadding;
        geometry.copy = QRect(right - copyWidth + 1, top, copyWidth, copyHeight);
        geometry.open = QRect(QPoint(rect.left() + sidePadding, rect.top()),
                              QPoint(geometry.copy.left() - spacing, rect.bottom()));
        geometry.dot = QRect(geometry.open.left(), top + dotTop, dotSize, dotSize);
        const int textLeft = geometry.dot.right() + 1 + spacing;
        const int textWidth = std::max(0, geometry.open.right() - minimumGap - textLeft + 1);

        const int lineHeight = nameMetrics.height();
        const QString status = agent.status.toUpper();
        badge = badgeMetrics.elidedText(status, Qt::ElideRight, textWidth);
        const int badgeWidth = badgeMetrics.horizontalAdvance(badge);
        const int nameWidth = std::max(0, textWidth - (badge.isEmpty() ? 0 : badgeSpacing + badgeWidth));
        const QString fullName = agent.displayName();
        name = nameMetrics.elidedText(fullName, Qt::ElideRight, nameWidth);
        nameElided = name != fullName;
        const int shownNameWidth = nameMetrics.horizontalAdvance(name);
        geometry.name = QRect(textLeft, top, shownNameWidth, lineHeight);
        geometry.badge =
            QRect(textLeft + shownNameWidth + badgeSpacing, top + (lineHeight - badgeMetrics.height()) / 2,
                  badgeWidth, badgeMetrics.height());

        const int summaryTop = top + lineHeight + lineSpacing;
        summary = wrapped(agent.summary(), AgentListView::summaryFont(base), textWidth, summaryLines,
                          &summaryElided);
        geometry.summary =
            QRect(textLeft, summaryTop, textWidth, summaryMetrics.lineSpacing() * int(summary.size()));
    }
};

} // namespace

// ---- painting ------------------------------------------------------------------------------

class AgentListView::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(AgentListView* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), RowLayout::height(m_view->font())};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const AgentRecord& agent = m_view->m_model->agent(index.row());
        const QPalette& palette = option.palette;
        const QFont base = m_view->font();
        const RowLayout layout(option.rect, agent, base);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);

        const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
        if (option.state.testFlag(QStyle::State_Selected) && m_view->hasFocus()) {
            QColor selected = Theme::color(Theme::Tone::accent, palette);
            selected.setAlphaF(0.15f);
            painter->fillRect(option.rect, selected);
        } else if (hovered) {
            QColor hover = palette.color(QPalette::WindowText);
            hover.setAlphaF(0.05f);
            painter->fillRect(option.rect, hover);
        }

        const QColor status = statusColor(agent.status, palette);
        painter->setPen(Qt::NoPen);
        painter->setBrush(status);
        painter->drawEllipse(layout.geometry.dot);

        painter->setFont(nameFont(base));
        painter->setPen(Theme::color(Theme::Tone::primary, palette));
        painter->drawText(layout.geometry.name, Qt::AlignLeft | Qt::AlignVCenter, layout.name);
        painter->setFont(badgeFont(base));
        painter->setPen(status);
        painter->drawText(layout.geometry.badge, Qt::AlignLeft | Qt::AlignVCenter, layout.badge);

        painter->setFont(summaryFont(base));
        painter->setPen(Theme::color(Theme::Tone::secondary, palette));
        const int summaryLine = QFontMetrics(summaryFont(base)).lineSpacing();
        for (qsizetype i = 0; i < layout.summary.size(); ++i) {
            const QRect line(layout.geometry.summary.left(),
                             layout.geometry.summary.top() + int(i) * summaryLine,
                             layout.geometry.summary.width(), summaryLine);
            painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, layout.summary[i]);
        }

        if (hovered && layout.geometry.copy.contains(m_view->m_hover)) {
            QColor pressed = palette.color(QPalette::WindowText);
            pressed.setAlphaF(0.1f);
            painter->setPen(Qt::NoPen);
            painter->setBrush(pressed);
            painter->drawRoundedRect(layout.geometry.copy, 5, 5);
        }
        const int icon = 14;
        copyIcon(Theme::color(Theme::Tone::secondary, palette))
            .paint(painter, QRect(layout.geometry.copy.center() - QPoint(icon / 2 - 1, icon / 2 - 1),
                                  QSize(icon, icon)));

        painter->setPen(Theme::separator(palette));
        const int bottom = option.rect.bottom();
        painter->drawLine(QPoint(option.rect.left() + dividerIndent, bottom),
                          QPoint(option.rect.right(), bottom));
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid()) {
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        }
        const AgentRecord& agent = m_view->m_model->agent(index.row());
        const RowLayout layout(option.rect, agent, m_view->font());
        QString tip;
        if (layout.geometry.copy.contains(event->pos())) {
            tip = QStringLiteral("Copy session ID");
        } else if (layout.nameElided && layout.geometry.name.contains(event->pos())) {
            tip = Theme::plainToolTip(agent.displayName());
        } else if (layout.summaryElided && layout.geometry.summary.contains(event->pos())) {
            tip = Theme::plainToolTip(agent.summary());
        } else if (layout.geometry.open.contains(event->pos())) {
            tip = QStringLiteral("Open Terminal");
        }
        if (tip.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(event->globalPos(), tip, view->viewport(), layout.geometry.open);
        }
        return true;
    }

private:
    // The copy symbol in one colour, made once per colour: painting runs for every row in view.
    const QIcon& copyIcon(const QColor& color) const {
        if (m_copyIconColor != color || m_copyIcon.isNull()) {
            m_copyIcon = Symbols::icon(QStringLiteral("doc.on.doc"), color);
            m_copyIconColor = color;
        }
        return m_copyIcon;
    }

    AgentListView* m_view;
    mutable QIcon m_copyIcon;
    mutable QColor m_copyIconColor;
};

// ---- the view ------------------------------------------------------------------------------

AgentListView::AgentListView(AgentListModel* model, QWidget* parent)
    : QListView(parent), m_model(model), m_delegate(new Delegate(this)) {
    setObjectName(QStringLiteral("agentList"));
    setModel(model);
    setItemDelegate(m_delegate);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Every row has the same height: the view lays out and paints the rows in view alone.
    setUniformItemSizes(true);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setAccessibleName(QStringLiteral("Agents"));
}

QFont AgentListView::nameFont(const QFont& base) {
    return pixelFont(base, 13, QFont::DemiBold);
}

QFont AgentListView::badgeFont(const QFont& base) {
    return pixelFont(base, 9, QFont::Bold);
}

QFont AgentListView::summaryFont(const QFont& base) {
    return pixelFont(base, 11, QFont::Normal);
}

QColor AgentListView::statusColor(const QString& status, const QPalette& palette) {
    if (AgentRecord::needsAttention(status)) {
        return Theme::color(Theme::Tone::orange, palette);
    }
    if (AgentRecord::isWorking(status)) {
        return Theme::color(Theme::Tone::green, palette);
    }
    QColor dimmed = Theme::color(Theme::Tone::secondary, palette);
    dimmed.setAlphaF(dimmed.alphaF() * 0.55f);
    return dimmed;
}

AgentListView::RowGeometry AgentListView::rowGeometry(int row) const {
    return RowLayout(visualRect(m_model->index(row)), m_model->agent(row), font()).geometry;
}

QString AgentListView::shownName(int row) const {
    return RowLayout(visualRect(m_model->index(row)), m_model->agent(row), font()).name;
}

QStringList AgentListView::shownSummary(int row) const {
    return RowLayout(visualRect(m_model->index(row)), m_model->agent(row), font()).summary;
}

void AgentListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    if (current.isValid() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        emit openRequested(m_model->agent(current.row()));
        return;
    }
    if (current.isValid() && event->matches(QKeySequence::Copy)) {
        emit copyRequested(m_model->agent(current.row()).sessionId);
        return;
    }
    QListView::keyPressEvent(event);
}

void AgentListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    m_pressed = index;
    m_pressedOnCopy = index.isValid() && rowGeometry(index.row()).copy.contains(event->position().toPoint());
    QListView::mousePressEvent(event);
}

void AgentListView::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    const QPoint position = event->position().toPoint();
    const QModelIndex index = indexAt(position);
    // A press and its release on the same row (and the same part of it) act.
    if (event->button() != Qt::LeftButton || !index.isValid() || index != m_pressed) {
        m_pressed = QPersistentModelIndex();
        return;
    }
    m_pressed = QPersistentModelIndex();
    const RowGeometry geometry = rowGeometry(index.row());
    const AgentRecord& agent = m_model->agent(index.row());
    if (geometry.copy.contains(position)) {
        if (m_pressedOnCopy) {
            emit copyRequested(agent.sessionId);
        }
    } else if (geometry.open.contains(position) && !m_pressedOnCopy) {
        emit openRequested(agent);
    }
}

void AgentListView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint position = event->position().toPoint();
    const QModelIndex before = indexAt(m_hover);
    m_hover = position;
    QListView::mouseMoveEvent(event);
    // The copy button's highlight follows the pointer inside a row.
    const QModelIndex now = indexAt(position);
    if (now.isValid()) {
        viewport()->update(visualRect(now));
    }
    if (before.isValid() && before != now) {
        viewport()->update(visualRect(before));
    }
}

void AgentListView::leaveEvent(QEvent* event) {
    m_hover = {-1, -1};
    QListView::leaveEvent(event);
}

bool AgentListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
        m_hover = {-1, -1};
    }
    return QListView::viewportEvent(event);
}

} // namespace vl
