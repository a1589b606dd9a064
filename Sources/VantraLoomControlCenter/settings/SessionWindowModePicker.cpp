#include "settings/SessionWindowModePicker.h"

#include "navigator/SessionWindowMode.h"
#include "platform/UserDefaults.h"
#include "settings/EqualSegments.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vl {

QString SessionWindowModePicker::switchingNote() {
    return QStringLiteral("\n切换时，已打开的会话直接合并或拆回，不会重连。");
}

SessionWindowModePicker::SessionWindowModePicker(UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), m_defaults(defaults) {
    const QList<SessionWindowMode> modes = SessionWindowMode::allCases();
    QStringList tooltips;
    for (const SessionWindowMode& mode : modes)
        tooltips << mode.detail() + switchingNote();
    m_segments =
        new EqualSegments({QStringLiteral("独立窗口"), QStringLiteral("按目录导航")}, tooltips, this);
    m_segments->setObjectName(QStringLiteral("session-window-mode"));
    m_segments->setAccessibleName(QStringLiteral("session-window-mode"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_segments);
    auto* captions = new QHBoxLayout;
    captions->setSpacing(0);
    const QStringList captionTexts = {QStringLiteral("每个会话一个窗口"),
                                      QStringLiteral("一个窗口按工作区切换")};
    for (int i = 0; i < modes.size(); ++i) {
        auto* caption = new QLabel(captionTexts.at(i), this);
        caption->setObjectName(QStringLiteral("session-window-mode-caption-%1").arg(i));
        caption->setAlignment(Qt::AlignCenter);
        caption->setToolTip(modes.at(i).detail());
        QFont font = caption->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        caption->setFont(font);
        caption->setForegroundRole(QPalette::PlaceholderText);
        caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        captions->addWidget(caption, 1);
    }
    layout->addLayout(captions);
    setFixedWidth(300);

    m_segments->setSelection(storedIndex());
    m_segments->onChange = [this, modes](int index) {
        if (index >= 0 && index < modes.size())
            m_defaults.setValue(SessionWindowMode::defaultsKey, modes.at(index).rawValue());
    };
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == SessionWindowMode::defaultsKey)
            m_segments->setSelection(storedIndex());
    });
}

int SessionWindowModePicker::storedIndex() const {
    const QList<SessionWindowMode> modes = SessionWindowMode::allCases();
    const QString stored = m_defaults.stringValue(SessionWindowMode::defaultsKey);
    for (int i = 0; i < modes.size(); ++i) {
        if (modes.at(i).rawValue() == stored)
            return i;
    }
    return 0;
}

} // namespace vl
