// Highlights a text file line by line with KSyntaxHighlighting and prints the rate in MB/s (of
// UTF-16 text, as the application's benchmark counts). Every line goes through highlightLine and
// the formats are collected; nothing is painted.
//   ksh-reference <definition name> <file> [repetitions]
#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

class Collector : public KSyntaxHighlighting::AbstractHighlighter {
public:
    qint64 formats = 0;

    void run(const QStringList& lines) {
        KSyntaxHighlighting::State state;
        for (const QString& line : lines) {
            state = highlightLine(line, state);
        }
    }

protected:
    void applyFormat(int offset, int length, const KSyntaxHighlighting::Format& format) override {
        formats += (length > 0 && format.isValid()) ? 1 : 0;
        (void)offset;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: ksh-reference <definition> <file> [repetitions]\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const QString text = QString::fromUtf8(file.readAll());
    const QStringList lines = text.split(QLatin1Char('\n'));
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;

    KSyntaxHighlighting::Repository repository;
    Collector collector;
    collector.setDefinition(repository.definitionForName(QString::fromLatin1(argv[1])));
    collector.setTheme(repository.defaultTheme());
    if (!collector.definition().isValid()) {
        std::fprintf(stderr, "no definition %s\n", argv[1]);
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repetitions; ++i) {
        collector.run(lines);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("ksh %s: %.1f MB/s (%lld formats per pass)\n", argv[1],
                double(text.size()) * repetitions / 1e6 / seconds, collector.formats / repetitions);
    return 0;
}
