#include "Support/SampleRepository.h"

#include "Support/TestImages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

namespace vltest {

GitRun runGit(const QString& directory, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& key : environment.keys()) {
        if (key.startsWith(u"GIT_")) {
            environment.remove(key);
        }
    }
    environment.insert("GIT_CONFIG_NOSYSTEM", "1");
    environment.insert("GIT_CONFIG_GLOBAL", "/dev/null");
    environment.insert("GIT_TERMINAL_PROMPT", "0");
    environment.insert("GIT_OPTIONAL_LOCKS", "0");
    environment.insert("GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z");
    environment.insert("GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z");
    // A temporary folder inside some other checkout must not become part of it.
    environment.insert("GIT_CEILING_DIRECTORIES", QFileInfo(directory).absolutePath());
    environment.insert("LC_ALL", "C");

    QProcess git;
    git.setProcessEnvironment(environment);
    git.setWorkingDirectory(directory);
    git.start("git", arguments);
    GitRun run;
    if (!git.waitForStarted(30000)) {
        run.errorText = "git did not start: " + git.errorString();
        return run;
    }
    git.closeWriteChannel();
    if (!git.waitForFinished(60000)) {
        git.kill();
        git.waitForFinished(5000);
        run.errorText = "git did not finish: " + arguments.join(u' ');
        return run;
    }
    run.output = git.readAllStandardOutput();
    run.errorText = QString::fromUtf8(git.readAllStandardError());
    run.ok = git.exitStatus() == QProcess::NormalExit && git.exitCode() == 0;
    return run;
}

namespace {

QByteArray numberedLines(int count, const QString& pattern) {
    QByteArray text;
    for (int line = 1; line <= count; ++line) {
        text += pattern.arg(line).toUtf8() + '\n';
    }
    return text;
}

QByteArray largeText() {
    QByteArray text;
    text.reserve(SampleRepository::largeFileSize);
    for (int line = 1; text.size() < SampleRepository::largeFileSize; ++line) {
        QByteArray row = QString("large file line %1 ").arg(line, 8, 10, QChar('0')).toUtf8();
        row += QByteArray(99 - row.size(), 'x') + '\n';
        text += row;
    }
    return text;
}

const char* const htmlText = "<!DOCTYPE html>\n"
                             "<html>\n"
                             "<head><meta charset=\"utf-8\"><title>Sample</title></head>\n"
                             "<body>\n"
                             "<h1>Sample page</h1>\n"
                             "<p>A paragraph of <b>bold</b> text.</p>\n"
                             "</body>\n"
                             "</html>\n";

} // namespace

QByteArray SampleRepository::png(const QColor& color) {
    QImage image(imageWidth, imageHeight, QImage::Format_RGB32);
    image.fill(color);
    return vl::test::encodedImage(image, "PNG");
}

QByteArray SampleRepository::editedTextAtHead() {
    return numberedLines(60, "Line %1 of the readme.");
}

QByteArray SampleRepository::editedTextNow() {
    QByteArray text;
    for (int line = 1; line <= 60; ++line) {
        if (line == 3) {
            text += "Changed line 3.\n";
        } else if (line == 30) {
            text += "Changed line 30.\nInserted after line 30.\n";
        } else if (line != 56) {
            text += QString("Line %1 of the readme.\n").arg(line).toUtf8();
        }
    }
    return text;
}

QByteArray SampleRepository::binaryAtHead() {
    QByteArray bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes += char(i % 256);
    }
    return bytes;
}

QByteArray SampleRepository::binaryNow() {
    QByteArray bytes = binaryAtHead();
    for (int i = 100; i < 104; ++i) {
        bytes[i] = char(0xff);
    }
    return bytes;
}

QByteArray SampleRepository::cFileText() {
    return numberedLines(cFileLines, "int line_%1 = %1;");
}

QString SampleRepository::make(const QString& dir) {
    const QDir root(dir);
    auto write = [&](const QString& relative, const QByteArray& bytes) -> QString {
        root.mkpath(QFileInfo(relative).path());
        QFile file(root.filePath(relative));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
            return "cannot write " + relative + ": " + file.errorString();
        }
        return {};
    };
    auto git = [&](const QStringList& arguments) -> QString {
        const GitRun run = runGit(dir, arguments);
        return run.ok ? QString() : "git " + arguments.join(u' ') + ": " + run.errorText;
    };

    const QList<QStringList> setup{
        {"init", "-q", "-b", "main"},
        {"config", "user.name", "Sample Author"},
        {"config", "user.email", "sample@example.invalid"},
        {"config", "commit.gpgsign", "false"},
        {"config", "core.quotePath", "false"},
    };
    for (const QStringList& arguments : setup) {
        if (QString error = git(arguments); !error.isEmpty()) {
            return error;
        }
    }
    const QList<QPair<QString, QByteArray>> committed{
        {editedText, editedTextAtHead()},
        {modifiedImage, png(Qt::red)},
        {deletedFile, "This file is removed from the working tree.\nIt has two lines.\n"},
        {renameFrom, numberedLines(20, "Guide paragraph %1: how to use the sample.")},
        {binaryFile, binaryAtHead()},
        {cFile, cFileText()},
        {nestedFile, "int sample_socket(void) { return -1; }\n"},
        {htmlFile, htmlText},
        {largeFile, largeText()},
    };
    for (const auto& [path, bytes] : committed) {
        if (QString error = write(path, bytes); !error.isEmpty()) {
            return error;
        }
    }
    for (const QStringList& arguments :
         QList<QStringList>{{"add", "-A"}, {"commit", "-q", "-m", "Sample files"}}) {
        if (QString error = git(arguments); !error.isEmpty()) {
            return error;
        }
    }

    for (const auto& [path, bytes] :
         QList<QPair<QString, QByteArray>>{{editedText, editedTextNow()},
                                           {modifiedImage, png(Qt::blue)},
                                           {addedImage, png(Qt::green)},
                                           {binaryFile, binaryNow()},
                                           {untrackedText, "Write the tests.\n"}}) {
        if (QString error = write(path, bytes); !error.isEmpty()) {
            return error;
        }
    }
    if (!QFile::remove(root.filePath(deletedFile))) {
        return "cannot remove " + deletedFile;
    }
    for (const QStringList& arguments :
         QList<QStringList>{{"add", "--", addedImage}, {"mv", renameFrom, renameTo}}) {
        if (QString error = git(arguments); !error.isEmpty()) {
            return error;
        }
    }
    return {};
}

SampleRepository::SampleRepository() {
    if (!m_dir.isValid()) {
        m_error = "no temporary folder: " + m_dir.errorString();
        return;
    }
    m_root = QDir(m_dir.path()).canonicalPath();
    m_error = make(m_root);
    m_valid = m_error.isEmpty();
}

} // namespace vltest
