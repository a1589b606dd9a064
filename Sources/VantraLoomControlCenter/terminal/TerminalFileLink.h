#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace vl {

// The text of a link clicked in the terminal, classified: a file in the session's workspace
// (absolute or relative as written, with an optional line) or a web address.
class TerminalFileLink {
public:
    enum class Kind { file, web };

    static TerminalFileLink file(QString path, std::optional<qint64> line = std::nullopt) {
        return TerminalFileLink(Kind::file, std::move(path), line, {});
    }
    static TerminalFileLink web(QUrl url) {
        return TerminalFileLink(Kind::web, {}, std::nullopt, std::move(url));
    }

    Kind kind() const { return m_kind; }
    const QString& path() const { return m_path; }
    std::optional<qint64> line() const { return m_line; }
    const QUrl& url() const { return m_url; }

    bool operator==(const TerminalFileLink&) const = default;

    // No link for empty text, text over 4096 UTF-8 bytes or with control characters, an http(s)
    // address without a host, or a path with a colon that is not a location suffix.
    static std::optional<TerminalFileLink> parse(const QString& text);

private:
    TerminalFileLink(Kind kind, QString path, std::optional<qint64> line, QUrl url)
        : m_kind(kind), m_path(std::move(path)), m_line(line), m_url(std::move(url)) {}

    // The text without a trailing ":line[:column]" or "#Lline[Ccolumn]", and the line when it is
    // a valid number above 0. The suffix goes even when it gives no line.
    static std::pair<QString, std::optional<qint64>> stripLocation(const QString& text);

    Kind m_kind;
    QString m_path;
    std::optional<qint64> m_line;
    QUrl m_url;
};

} // namespace vl
