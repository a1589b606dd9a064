#pragma once

#include <QByteArray>
#include <QUrl>

namespace vl {

// What the user pasted, dropped or picked as an attachment: an image file, any other file (a
// document), or image bytes taken from a clipboard.
class TerminalImageSource {
public:
    enum class Kind { file, document, clipboard };

    static TerminalImageSource file(QUrl url) { return {Kind::file, std::move(url), {}}; }
    static TerminalImageSource document(QUrl url) { return {Kind::document, std::move(url), {}}; }
    static TerminalImageSource clipboard(QByteArray data) { return {Kind::clipboard, {}, std::move(data)}; }

    Kind kind() const { return m_kind; }
    // The file of the file and document cases.
    const QUrl& url() const { return m_url; }
    // The bytes of the clipboard case.
    const QByteArray& data() const { return m_data; }

    bool operator==(const TerminalImageSource&) const = default;

    // Whether a local file is an image: by its content type (read from its contents and name)
    // when the file can be read, else by the type its extension names. Not a local file: no.
    static bool isImageFile(const QUrl& url);
    // The file or document case for a local file, by isImageFile().
    static TerminalImageSource forFile(const QUrl& url);

private:
    TerminalImageSource(Kind kind, QUrl url, QByteArray data)
        : m_kind(kind), m_url(std::move(url)), m_data(std::move(data)) {}

    Kind m_kind;
    QUrl m_url;
    QByteArray m_data;
};

} // namespace vl
