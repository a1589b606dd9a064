#include "navigator/NewSessionView.h"

#include "navigator/MacSessionCreation.h"
#include "platform/ActivityIndicator.h"
#include "platform/Theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vl {

NewSessionView::NewSessionView(MacSessionCreation* creator, QWidget* parent)
    // An application window rather than a transient dialog, so it carries the application's keys:
    // Ctrl+N typed here starts over.
    : QDialog(parent, Qt::Window), m_creator(creator) {
    setWindowTitle(QStringLiteral("新建对话"));
    setFixedWidth(460);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    auto* title = Theme::label(QStringLiteral("新建对话"), Theme::TextStyle::headline);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addWidget(Theme::label(QStringLiteral("创建到：") + creator->sourceName(), Theme::TextStyle::body,
                                   Theme::Tone::secondary));

    m_loading = new QWidget(this);
    auto* loadingRow = new QHBoxLayout(m_loading);
    loadingRow->setContentsMargins(0, 0, 0, 0);
    loadingRow->addWidget(new ActivityIndicator(m_loading));
    loadingRow->addWidget(Theme::label(QStringLiteral("正在读取 Host 的 Agent 配置…")), 1);
    layout->addWidget(m_loading);

    auto* agentRow = new QHBoxLayout();
    agentRow->addWidget(Theme::label(QStringLiteral("Agent")));
    m_agent = new QComboBox(this);
    agentRow->addWidget(m_agent, 1);
    layout->addLayout(agentRow);

    auto* folder = new QVBoxLayout();
    folder->setSpacing(6);
    m_directory = new QLineEdit(this);
    m_directory->setPlaceholderText(QStringLiteral("工作目录（可选）"));
    folder->addWidget(m_directory);
    folder->addWidget(Theme::label(QStringLiteral("填写此 Host 上的目录；留空使用 Host 的默认目录。"),
                                   Theme::TextStyle::caption, Theme::Tone::secondary));
    layout->addLayout(folder);

    m_error = Theme::label(QString(), Theme::TextStyle::body, Theme::Tone::red);
    layout->addWidget(m_error);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setAutoDefault(false);
    m_create = new QPushButton(QStringLiteral("创建并打开"), this);
    m_create->setDefault(true);
    m_createSpinner = new ActivityIndicator(m_create);
    auto* spinnerLayout = new QHBoxLayout(m_create);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(m_createSpinner, 0, Qt::AlignCenter);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_create);
    layout->addLayout(buttons);

    connect(m_agent, &QComboBox::activated, this,
            [this](int index) { m_creator->setAgent(m_agent->itemData(index).toString()); });
    connect(m_directory, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_creator->setDirectory(text); });
    connect(m_directory, &QLineEdit::returnPressed, m_creator, &MacSessionCreation::create);
    connect(m_create, &QPushButton::clicked, m_creator, &MacSessionCreation::create);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_creator, &MacSessionCreation::changed, this, &NewSessionView::render);
    render();
}

void NewSessionView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    QPointer<MacSessionCreation> creator = m_creator;
    QTimer::singleShot(0, this, [creator] {
        if (creator) {
            creator->connect();
        }
    });
}

NewSessionView::~NewSessionView() {
    // However the window goes: a workflow still choosing must not keep its Host connection.
    // Cancelling leaves a creation under way alone.
    if (m_creator) {
        m_creator->cancel();
    }
}

void NewSessionView::done(int result) {
    // Escape and the cancel button; nothing is given up while the Host creates the session.
    if (m_creator) {
        if (m_creator->phase() == MacSessionCreation::Phase::creating) {
            return;
        }
        m_creator->cancel();
    }
    QDialog::done(result);
}

void NewSessionView::render() {
    using Phase = MacSessionCreation::Phase;
    const Phase phase = m_creator->phase();
    const bool choosing = phase == Phase::choosing;
    m_loading->setVisible(phase == Phase::idle || phase == Phase::connecting);

    QStringList options{QString()};
    options += m_creator->agents();
    QStringList shown;
    for (int i = 0; i < m_agent->count(); ++i) {
        shown.append(m_agent->itemData(i).toString());
    }
    if (shown != options) {
        m_agent->clear();
        m_agent->addItem(QStringLiteral("Terminal（普通终端）"), QString());
        for (const QString& name : m_creator->agents()) {
            m_agent->addItem(name, name);
        }
    }
    m_agent->setCurrentIndex(std::max(0, m_agent->findData(m_creator->agent())));
    m_agent->setEnabled(choosing);
    if (m_directory->text() != m_creator->directory()) {
        m_directory->setText(m_creator->directory());
    }
    m_directory->setEnabled(choosing);

    m_error->setText(m_creator->error().value_or(QString()));
    m_error->setVisible(m_creator->error().has_value());

    m_cancel->setText(phase == Phase::failed ? QStringLiteral("关闭") : QStringLiteral("取消"));
    m_cancel->setEnabled(phase != Phase::creating);
    m_create->setText(phase == Phase::creating ? QString() : QStringLiteral("创建并打开"));
    m_createSpinner->setVisible(phase == Phase::creating);
    m_create->setEnabled(choosing);

    if (int(phase) != m_lastPhase) {
        m_lastPhase = int(phase);
        if (phase == Phase::finished) {
            QDialog::done(QDialog::Accepted);
        } else if (choosing) {
            m_directory->setFocus(Qt::OtherFocusReason);
        }
    }
}

} // namespace vl
