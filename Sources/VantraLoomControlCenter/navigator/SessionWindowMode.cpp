#include "navigator/SessionWindowMode.h"

#include "platform/UserDefaults.h"

namespace vl {

QString SessionWindowMode::rawValue() const {
    return m_value == navigator ? QStringLiteral("navigator") : QStringLiteral("standalone");
}

std::optional<SessionWindowMode> SessionWindowMode::fromRaw(const QString& raw) {
    for (const SessionWindowMode& mode : allCases()) {
        if (mode.rawValue() == raw)
            return mode;
    }
    return std::nullopt;
}

QList<SessionWindowMode> SessionWindowMode::allCases() {
    return {SessionWindowMode(standalone), SessionWindowMode(navigator)};
}

SessionWindowMode SessionWindowMode::load(const UserDefaults& defaults) {
    return fromRaw(defaults.stringValue(defaultsKey)).value_or(SessionWindowMode(standalone));
}

QString SessionWindowMode::detail() const {
    if (m_value == standalone)
        return QStringLiteral("每个会话单独一个窗口。关闭窗口只断开连接，Agent 继续运行。");
    return QStringLiteral("与 Herdr 相同：所有会话在一个窗口里，左侧按工作区（项目目录）列出 Agent "
                          "和状态，点选即切换。") +
           QStringLiteral("最近查看的 ") + QString::number(navigatorKeptConnected) +
           QStringLiteral(" 个会话保持连接，切回即时；更早的只断开查看，Agent 继续运行。");
}

} // namespace vl
