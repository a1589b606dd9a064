#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vltest {

// The outcome of one git command.
struct GitRun {
    bool ok = false;   // started, exited normally with status 0
    QByteArray output; // standard output, byte for byte
    QString errorText; // standard error, or why git did not run
};

// Runs git in `directory` with an environment of its own: no system or global configuration, no
// prompts, the C locale, fixed author and committer dates, and no discovery of a repository above
// `directory`, so every machine gets the same repository and the same output.
GitRun runGit(const QString& directory, const QStringList& arguments);

// A real git repository with one commit and a working tree that changes it in every way the files
// window shows. Relative to the root:
//
//   committed and changed (git status vs HEAD):
//     editedText     "README.md"               three hunks: lines 3, 30 and 56 of 60 replaced
//     modifiedImage  "assets/logo.png"          PNG 40x30, red at HEAD, blue in the working tree
//     addedImage     "assets/new-icon.png"      PNG 40x30 green, added and staged       -> "added"
//     deletedFile    "obsolete.txt"             removed from the working tree only      -> "deleted"
//     renameFrom/To  "docs/guide.md" -> "docs/manual.md"   git mv, staged           -> "renamed"
//     binaryFile     "data/blob.bin"            bytes 0..255 repeated; the working tree changes
//                                               some bytes                              -> "modified", binary
//     untrackedText  "notes/todo.txt"           never added                             -> "untracked"
//   committed and unchanged:
//     cFile          "src/main.c"               200 lines; line N reads "int line_N = N;" where
//                                               no other text is on the line (lines 1..200)
//     nestedFile     "src/net/socket.c"         a nested folder
//     htmlFile       "docs/index.html"
//     largeFile      "data/large.txt"           1,200,000 bytes of text (over 1 MB), committed
class SampleRepository {
public:
    static inline const QString editedText = QStringLiteral("README.md");
    static inline const QString modifiedImage = QStringLiteral("assets/logo.png");
    static inline const QString addedImage = QStringLiteral("assets/new-icon.png");
    static inline const QString deletedFile = QStringLiteral("obsolete.txt");
    static inline const QString renameFrom = QStringLiteral("docs/guide.md");
    static inline const QString renameTo = QStringLiteral("docs/manual.md");
    static inline const QString binaryFile = QStringLiteral("data/blob.bin");
    static inline const QString untrackedText = QStringLiteral("notes/todo.txt");
    static inline const QString cFile = QStringLiteral("src/main.c");
    static inline const QString nestedFile = QStringLiteral("src/net/socket.c");
    static inline const QString htmlFile = QStringLiteral("docs/index.html");
    static inline const QString largeFile = QStringLiteral("data/large.txt");
    static constexpr int cFileLines = 200;
    static constexpr qint64 largeFileSize = 1200000;
    static constexpr int imageWidth = 40;
    static constexpr int imageHeight = 30;

    // Builds the repository in a fresh temporary folder; check isValid().
    SampleRepository();
    bool isValid() const { return m_valid; }
    // Why it is not valid.
    QString errorText() const { return m_error; }
    // The canonical absolute root (what a Host reports as "repositoryPath").
    QString root() const { return m_root; }
    // The absolute path of a file given relative to the root.
    QString filePath(const QString& relative) const { return m_root + u'/' + relative; }

    // Builds the repository into `dir` (an existing, empty folder). Returns the error text, empty on
    // success.
    static QString make(const QString& dir);

    // The bytes the sample holds, for comparing what a read returns.
    static QByteArray png(const QColor& color);
    static QByteArray editedTextAtHead();
    static QByteArray editedTextNow();
    static QByteArray binaryAtHead();
    static QByteArray binaryNow();
    static QByteArray cFileText();

private:
    QTemporaryDir m_dir;
    QString m_root;
    QString m_error;
    bool m_valid = false;
};

} // namespace vltest
