#include "platform/CodeFindBar.h"

#include "platform/CodeSurface.h"
#include "platform/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace vl {

CodeFindBar::CodeFindBar(CodeSurface* surface, QWidget* parent) : QWidget(parent), surface_(surface) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(Theme::rowSpacing);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("查找"));
    field_->setClearButtonEnabled(true);
    previous_ = new QToolButton(this);
    previous_->setText(QStringLiteral("‹"));
    previous_->setToolTip(QStringLiteral("上一个"));
    next_ = new QToolButton(this);
    next_->setText(QStringLiteral("›"));
    next_->setToolTip(QStringLiteral("下一个"));
    count_ = Theme::label(QString(), Theme::TextStyle::caption, Theme::Tone::secondary, this);
    count_->setWordWrap(false);
    auto* done = new QPushButton(QStringLiteral("完成"), this);
    layout->addWidget(field_, 1);
    layout->addWidget(previous_);
    layout->addWidget(next_);
    layout->addWidget(count_);
    layout->addWidget(done);

    connect(field_, &QLineEdit::textChanged, this, [this] { search(); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { findNext(); });
    connect(previous_, &QToolButton::clicked, this, [this] { findPrevious(); });
    connect(next_, &QToolButton::clicked, this, [this] { findNext(); });
    connect(done, &QPushButton::clicked, this, [this] { close(); });
    hide();
}

void CodeFindBar::open() {
    show();
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
    if (!field_->text().isEmpty()) {
        search();
    }
}

void CodeFindBar::close() {
    hide();
    surface_->setMatches({});
    surface_->setFocus(Qt::OtherFocusReason);
}

void CodeFindBar::refresh() {
    current_ = -1;
    if (isVisible() && !field_->text().isEmpty()) {
        search();
    } else {
        surface_->setMatches({});
        count_->clear();
    }
}

void CodeFindBar::search() {
    const QString needle = field_->text();
    std::vector<std::pair<qsizetype, qsizetype>> matches;
    if (!needle.isEmpty()) {
        const QString& text = surface_->text();
        qsizetype from = 0;
        while (qsizetype(matches.size()) < matchLimit) {
            const qsizetype at = text.indexOf(needle, from, Qt::CaseInsensitive);
            if (at < 0) {
                break;
            }
            matches.emplace_back(at, needle.size());
            from = at + needle.size();
        }
    }
    surface_->setMatches(std::move(matches));
    current_ = -1;
    const auto& found = surface_->matches();
    if (found.empty()) {
        count_->setText(needle.isEmpty() ? QString() : QStringLiteral("无结果"));
        return;
    }
    // The first match at or after the cursor.
    const qsizetype cursor = surface_->selectionStart();
    qsizetype index = 0;
    while (index < qsizetype(found.size()) && found[std::size_t(index)].first < cursor) {
        ++index;
    }
    select(index < qsizetype(found.size()) ? index : 0);
}

void CodeFindBar::select(qsizetype index) {
    const auto& found = surface_->matches();
    if (found.empty()) {
        return;
    }
    current_ = index;
    const auto [at, length] = found[std::size_t(index)];
    surface_->setSelection(at, at + length);
    surface_->scrollToMiddle(at);
    const QString suffix = qsizetype(found.size()) >= matchLimit ? QStringLiteral("+") : QString();
    count_->setText(QStringLiteral("%1 / %2%3").arg(index + 1).arg(found.size()).arg(suffix));
}

void CodeFindBar::findNext() {
    const auto count = qsizetype(surface_->matches().size());
    if (count == 0) {
        search();
        return;
    }
    select(current_ < 0 ? 0 : (current_ + 1) % count);
}

void CodeFindBar::findPrevious() {
    const auto count = qsizetype(surface_->matches().size());
    if (count == 0) {
        search();
        return;
    }
    select(current_ <= 0 ? count - 1 : current_ - 1);
}

void CodeFindBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace vl
