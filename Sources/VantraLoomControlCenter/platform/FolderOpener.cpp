#include "platform/FolderOpener.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>

namespace vl {

void FolderOpener::open(const QString& path, QObject* context,
                        std::function<void(std::optional<QString>)> done) const {
    // No parent: where xdg-open runs the file manager in the foreground, that window must outlive
    // the page (and a quit), so the process object is never deleted before it ends.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments({path});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QPointer<QObject> target(context);
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, target, done](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) {
                             return; // finished() follows
                         }
                         process->deleteLater();
                         if (target) {
                             done(QFileInfo(process->program()).fileName() + QStringLiteral(" 无法启动"));
                         }
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [process, target, done](int code, QProcess::ExitStatus status) {
                         process->deleteLater();
                         if (!target) {
                             return;
                         }
                         if (status == QProcess::NormalExit && code == 0) {
                             done(std::nullopt);
                         } else {
                             done(QFileInfo(process->program()).fileName() +
                                  QStringLiteral(" 退出码 %1").arg(code));
                         }
                     });
    process->start();
}

} // namespace vl
