#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vl {

// Finds the companion tool `vl`, and a Node.js and npm the installer could reuse, by asking the
// user's login shells for their PATH and probing what each PATH holds. Every probe runs through
// `run` (the child runner by default). inspect() blocks for as long as its probes take: call it
// from a worker thread.
class CLIDiscovery {
public:
    using Runner = std::function<QString(const QString& executable, const QStringList& arguments,
                                         const QMap<QString, QString>& environment, double timeout)>;

    struct Program {
        QString path;
        QString version;
        // The PATH the program was found under; run it with this PATH.
        QString searchPath;
        friend bool operator==(const Program&, const Program&) = default;
    };

    struct Runtime {
        Program node;
        // npm's entry script, always run as an argument of node.
        std::optional<QString> npm;
        friend bool operator==(const Runtime&, const Runtime&) = default;
    };

    struct Result {
        std::optional<Program> cli;
        std::optional<Runtime> runtime;
        QStringList problems;
        QStringList outdatedNodes;

        // The one-line text the manager shows, and the error when an installation may not proceed.
        QString summary() const;
        // Whether an installation may go ahead unforced: no tool, no problem, and either no runtime
        // (one will be downloaded) or a runtime with npm.
        bool mayBootstrap() const;
    };

    // The environment of every probe (the filtered child environment).
    QMap<QString, QString> environment;
    // The shells to ask; none means shellPaths(environment["SHELL"]).
    std::optional<QStringList> shells;
    double shellTimeout = 3.0;
    Runner run;

    explicit CLIDiscovery(QMap<QString, QString> environment);

    Result inspect() const;

    // The zsh and bash shells to ask, the preferred one first.
    static QStringList shellPaths(const std::optional<QString>& preferred);
    // The executable files called `name` in the folders of `searchPath`, in its order.
    static QStringList executables(const QString& name, const QString& searchPath);
    // Node.js 22.19 or later.
    static bool supportsNode(const QString& version);

    // The time-out of every probe of a search path.
    static constexpr double probeTimeout = 3.0;
};

} // namespace vl
