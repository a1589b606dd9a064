#include "terminal/TerminalAttachments.h"

#include "platform/UUIDText.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace vl {

namespace {

const QString notConnectedText = QStringLiteral("这个会话现在不能添加图片。");
const QString tooManyText = QStringLiteral("每次最多添加 6 张图片。");
const QString unsupportedPathText = QStringLiteral("图片路径包含不支持的字符");
const QString preparationFailedText = QStringLiteral("图片处理失败，请重试");
const QString notWrittenText = QStringLiteral("无法上传，请重试");
const QString deadlineText = QStringLiteral("上传结果未知，请确认后再决定");
const QString hostErrorText = QStringLiteral("上传失败，请重试");
const QString unconfirmedText = QStringLiteral("上传结果无法确认，请确认后再决定");
const QString expiredText = QStringLiteral("这次上传的结果属于已结束的订阅，未能确认");
const QString lostText = QStringLiteral("连接已断开，结果未知；请确认后再决定");

std::pair<TerminalImage, std::optional<QString>> encodeAndStage(const TerminalImageSource& source,
                                                                bool remote, const QString& localRoot) {
    TerminalImage image = TerminalImage::encode(source);
    if (remote) {
        return {std::move(image), std::nullopt};
    }
    const QString path = image.saveLocal(localRoot);
    return {std::move(image), path};
}

} // namespace

TerminalAttachments::TerminalAttachments(QString sessionID, bool remote, QString localRoot,
                                         std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_sessionID(std::move(sessionID)), m_remote(remote), m_localRoot(std::move(localRoot)),
      m_timeout(timeout), m_preparation(encodeAndStage) {}

TerminalAttachments::~TerminalAttachments() {
    for (const auto& cancelled : std::as_const(m_tasks)) {
        *cancelled = true;
    }
}

// ---- published state

void TerminalAttachments::notifyObservers() {
    if (onChange) {
        onChange();
    }
    emit changed();
}

void TerminalAttachments::setDraft(const QString& draft) {
    m_draft = draft;
    notifyObservers();
}

void TerminalAttachments::setError(std::optional<QString> error) {
    m_error = std::move(error);
    notifyObservers();
}

void TerminalAttachments::setPending(std::optional<QByteArray> bytes) {
    m_pendingSubmission = std::move(bytes);
    notifyObservers();
}

std::optional<TerminalAttachments::Item> TerminalAttachments::item(const QUuid& id) const {
    const qsizetype index = indexOf(id);
    if (index < 0) {
        return std::nullopt;
    }
    return m_items.at(index);
}

qsizetype TerminalAttachments::indexOf(const QUuid& id) const {
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i).id == id) {
            return i;
        }
    }
    return -1;
}

void TerminalAttachments::update(const QUuid& id, const State& state) {
    const qsizetype index = indexOf(id);
    if (index < 0) {
        return;
    }
    if (state.kind == State::Kind::failed || state.kind == State::Kind::unknown) {
        // The user must press Enter again once they have looked at it.
        setPending(std::nullopt);
    }
    m_items[index].state = state;
    notifyObservers();
}

// ---- user actions

void TerminalAttachments::add(const QList<TerminalImageSource>& sources) {
    if (!isConnected()) {
        setError(notConnectedText);
        return;
    }
    setPending(std::nullopt);
    const qsizetype room = std::max<qsizetype>(0, maximumItems - m_items.size());
    setError(sources.size() + m_items.size() > maximumItems ? std::optional<QString>(tooManyText)
                                                            : std::nullopt);
    for (const TerminalImageSource& source : sources.mid(0, room)) {
        append(source);
    }
}

void TerminalAttachments::append(const TerminalImageSource& source, qsizetype index) {
    Item item{QUuid::createUuid(), source, std::nullopt, State::preparing()};
    const QUuid id = item.id;
    if (index < 0 || index > m_items.size()) {
        m_items.append(std::move(item));
    } else {
        m_items.insert(index, std::move(item));
    }
    notifyObservers();
    prepare(id, source);
}

void TerminalAttachments::prepare(const QUuid& id, const TerminalImageSource& source) {
    auto cancelled = std::make_shared<bool>(false);
    m_tasks.insert(id, cancelled);
    QPointer<TerminalAttachments> weak(this);
    const Preparation preparation = m_preparation;
    const bool remote = m_remote;
    const QString root = m_localRoot;
    // The result comes back through the weak reference: a queue that is gone gets nothing.
    (void)QtConcurrent::run([weak, id, cancelled, preparation, source, remote, root] {
        std::optional<std::pair<TerminalImage, std::optional<QString>>> result;
        QString failure = preparationFailedText;
        try {
            result = preparation(source, remote, root);
        } catch (const TerminalImage::Failure& error) {
            failure = error.description();
        } catch (...) {
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, id, cancelled, result = std::move(result), failure]() mutable {
                if (*cancelled || !weak) {
                    return;
                }
                weak->m_tasks.remove(id);
                if (result) {
                    weak->prepared(id, std::move(result->first), result->second);
                } else {
                    weak->update(id, State::failed(failure));
                }
            },
            Qt::QueuedConnection);
    });
}

void TerminalAttachments::prepared(const QUuid& id, TerminalImage image, const std::optional<QString>& path) {
    const qsizetype index = indexOf(id);
    if (index < 0) {
        return;
    }
    m_items[index].image = std::move(image);
    notifyObservers();
    if (path) {
        update(id, acceptsPath(*path) ? State::ready(*path) : State::failed(unsupportedPathText));
        return;
    }
    if (!canUpload()) {
        return;
    }
    startUpload(id);
}

void TerminalAttachments::startUpload(const QUuid& id) {
    update(id, State::uploading());
    const auto current = item(id);
    if (!current || !current->image) {
        return;
    }
    if (!upload || !upload(id, *current->image)) {
        update(id, State::failed(notWrittenText));
        return;
    }
    const auto after = item(id);
    if (after && after->state.kind == State::Kind::uploading) {
        startDeadline(id);
    }
}

void TerminalAttachments::startDeadline(const QUuid& id) {
    cancelDeadline(id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, id, timer] {
        m_deadlines.remove(id);
        timer->deleteLater();
        update(id, State::unknown(deadlineText));
    });
    m_deadlines.insert(id, timer);
    timer->start(m_timeout);
}

void TerminalAttachments::cancelDeadline(const QUuid& id) {
    if (QTimer* timer = m_deadlines.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
}

void TerminalAttachments::cancelTask(const QUuid& id) {
    if (const auto cancelled = m_tasks.take(id)) {
        *cancelled = true;
    }
}

void TerminalAttachments::retry(const QUuid& id) {
    const qsizetype index = indexOf(id);
    const bool failed = index >= 0 && m_items.at(index).state.kind == State::Kind::failed;
    if (!isConnected() || !failed) {
        setError(index < 0 || failed ? QStringLiteral("请先连接。")
                                     : QStringLiteral("这张图片的结果未知，请确认后再决定是否重新添加。"));
        return;
    }
    const Item old = m_items.at(index);
    remove(id);
    // An image already encoded is encoded again from its bytes, not read again from its file.
    const TerminalImageSource source = old.image && old.image->mime().startsWith(QLatin1String("image/"))
                                           ? TerminalImageSource::clipboard(old.image->data())
                                           : old.source;
    m_error.reset();
    append(source, index);
}

void TerminalAttachments::remove(const QUuid& id) {
    setPending(std::nullopt);
    cancelTask(id);
    cancelDeadline(id);
    m_expired.remove(id);
    const qsizetype index = indexOf(id);
    if (index >= 0) {
        m_items.removeAt(index);
        notifyObservers();
    }
}

void TerminalAttachments::clear() {
    setPending(std::nullopt);
    m_draft.clear();
    notifyObservers();
    QList<QUuid> ids;
    for (const Item& item : std::as_const(m_items)) {
        ids.append(item.id);
    }
    for (const QUuid& id : ids) {
        remove(id);
    }
    setError(std::nullopt);
}

// ---- the owner's events

void TerminalAttachments::receive(const ControlMessage& message) {
    if (message.type() != QLatin1String("session_upload_result") ||
        message.string(QStringLiteral("sessionId")) != m_sessionID) {
        return;
    }
    const auto idText = message.string(QStringLiteral("id"));
    const auto id = idText ? UUIDText::parse(*idText) : std::nullopt;
    if (!id || indexOf(*id) < 0 || m_expired.contains(*id)) {
        return;
    }
    const State::Kind kind = m_items.at(indexOf(*id)).state.kind;
    if (kind != State::Kind::uploading && kind != State::Kind::unknown) {
        return;
    }
    cancelDeadline(*id);
    if (message.string(QStringLiteral("error"))) {
        update(*id, State::failed(hostErrorText));
    } else if (const auto path = message.string(QStringLiteral("path")); path && acceptsPath(*path)) {
        update(*id, State::ready(*path));
    } else {
        update(*id, State::unknown(unconfirmedText));
    }
}

void TerminalAttachments::expire(const QUuid& id) {
    cancelDeadline(id);
    m_expired.insert(id);
    const auto current = item(id);
    if (current &&
        (current->state.kind == State::Kind::uploading || current->state.kind == State::Kind::unknown)) {
        update(id, State::unknown(expiredText));
    }
}

void TerminalAttachments::connectionLost() {
    setPending(std::nullopt);
    const QList<Item> snapshot = m_items;
    for (const Item& item : snapshot) {
        if (item.state.kind == State::Kind::uploading) {
            cancelDeadline(item.id);
            update(item.id, State::unknown(lostText));
        }
    }
}

void TerminalAttachments::uploadsAllowed() {
    if (!canUpload()) {
        return;
    }
    const QList<Item> snapshot = m_items;
    for (const Item& item : snapshot) {
        const auto current = this->item(item.id);
        if (current && current->state.kind == State::Kind::preparing && current->image) {
            startUpload(item.id);
        }
    }
}

std::optional<QString> TerminalAttachments::references() const {
    if (m_items.isEmpty()) {
        return std::nullopt;
    }
    QStringList pieces;
    for (const Item& item : m_items) {
        if (item.state.kind != State::Kind::ready) {
            return std::nullopt;
        }
        const bool document = item.image && item.image->mime() == TerminalImage::documentMime;
        pieces.append(QStringLiteral("[%1: %2]")
                          .arg(document ? QStringLiteral("File") : QStringLiteral("Image"), item.state.text));
    }
    return QLatin1Char(' ') + pieces.join(QLatin1Char(' ')) + QLatin1Char(' ');
}

// ---- the submission gate

bool TerminalAttachments::canQueueSubmission() const {
    if (!isConnected()) {
        return false;
    }
    if (m_items.isEmpty() && m_draft.trimmed().isEmpty()) {
        return false;
    }
    for (const Item& item : m_items) {
        if (item.state.kind == State::Kind::failed || item.state.kind == State::Kind::unknown) {
            return false;
        }
    }
    return true;
}

void TerminalAttachments::queueSubmission(const QByteArray& bytes) {
    if (m_pendingSubmission) {
        return;
    }
    if (canQueueSubmission()) {
        m_error.reset();
        setPending(bytes);
    } else {
        reportBlockedInsertion();
    }
}

void TerminalAttachments::reportBlockedInsertion() {
    setError(isConnected() ? QStringLiteral("图片尚未就绪或发送未成功，请检查附件状态后再按回车。")
                           : QStringLiteral("连接已断开，图片已保留；重连后再发送。"));
}

bool TerminalAttachments::acceptsPath(const QString& path) {
    if (!path.startsWith(QLatin1Char('/')) || path.toUtf8().size() > 4096) {
        return false;
    }
    static const QString refused = QStringLiteral("[]\"'`$\\;|&<>(){}!*?");
    for (const char32_t ch : path.toUcs4()) {
        if (ch < 0x10000 && refused.contains(QChar(char16_t(ch)))) {
            return false;
        }
        const QChar::Category category = QChar::category(ch);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            return false;
        }
    }
    return true;
}

} // namespace vl
