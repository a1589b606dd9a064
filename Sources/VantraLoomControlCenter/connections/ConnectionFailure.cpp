#include "connections/ConnectionFailure.h"

#include "Shared/transport/DirectSocketError.h"

#include <QStringList>

#include <cerrno>
#include <optional>

namespace vl {

namespace {

QString urlBaseText(const PlatformError& error, const std::optional<qint64>& posixCode) {
    const std::optional<QString> stage = DirectSocketError::stage(error);
    auto stageIs = [&stage](const char* name) { return stage && *stage == QLatin1String(name); };

    switch (error.code()) {
    case PlatformError::cannotConnectToHost:
        if (posixCode && (*posixCode == ENETUNREACH || *posixCode == EHOSTUNREACH)) {
            return QStringLiteral("无法到达该地址，请检查网络路由，以及本机防火墙是否放行该地址。");
        }
        return QStringLiteral("无法连接服务器端口，请检查 IP、端口、服务状态和防火墙。");
    case PlatformError::notConnectedToInternet:
    case PlatformError::dataNotAllowed:
        return QStringLiteral("当前网络不可用。请检查网络连接，以及本机的网络路由和防火墙。");
    case PlatformError::timedOut:
        if (stageIs("connect")) {
            return QStringLiteral("TCP 连接超时，目标没有响应，请检查 IP、端口、防火墙和网络路由。");
        }
        if (stageIs("upgrade")) {
            return QStringLiteral("TCP 已连接，但服务端未在时限内完成 WebSocket 握手，请确认端口运行的是 "
                                  "VantraLoom 内网服务。");
        }
        return QStringLiteral("连接超时，请检查两台电脑之间的网络、端口和防火墙。");
    case PlatformError::cannotFindHost:
    case PlatformError::dnsLookupFailed:
        return QStringLiteral("无法解析服务器地址，请检查地址和网络。");
    case PlatformError::secureConnectionFailed:
    case PlatformError::serverCertificateUntrusted:
    case PlatformError::serverCertificateHasBadDate:
    case PlatformError::serverCertificateHasUnknownRoot:
    case PlatformError::serverCertificateNotYetValid:
        return QStringLiteral("TLS 证书连接失败，内网直连可在高级选项中重新识别证书。");
    case PlatformError::badServerResponse: {
        if (stageIs("http")) {
            return QStringLiteral("端口返回了无效的 HTTP 响应，请确认地址和端口指向 VantraLoom 内网服务。");
        }
        const std::optional<qint64> status = DirectSocketError::httpStatus(error);
        if (!status || *status == 101) {
            return QStringLiteral(
                "服务端的 WebSocket 握手响应无效，请确认端口运行的是 VantraLoom 内网服务。");
        }
        return QStringLiteral(
                   "端口返回 HTTP %1，未接受 WebSocket 连接，请确认地址和端口指向 VantraLoom 内网服务。")
            .arg(*status);
    }
    case PlatformError::cannotParseResponse:
    case PlatformError::cannotDecodeContentData:
    case PlatformError::dataLengthExceedsMaximum:
        return QStringLiteral("服务端发送了无法处理的 WebSocket 数据，连接已关闭。");
    case PlatformError::networkConnectionLost:
        if (stageIs("connect") || stageIs("upgrade")) {
            return QStringLiteral(
                "连接在 WebSocket 握手完成前被中断，请检查服务端状态，以及本机安全或网络过滤软件"
                "是否放行 VantraLoom。");
        }
        return QStringLiteral("网络连接中途断开，请检查网络和服务端状态。");
    case PlatformError::cancelled:
        return QStringLiteral("网络请求被系统取消，请重新测试连接。");
    default:
        return QStringLiteral("网络请求失败。");
    }
}

struct MessageGroup {
    QStringList needles;
    QString text;
};

const QList<MessageGroup>& messageGroups() {
    static const QList<MessageGroup> groups = {
        {{QStringLiteral("fingerprint")},
         QStringLiteral("TLS 指纹不匹配。若服务器重新安装过，请在高级选项中重新识别证书。")},
        {{QStringLiteral("tls"), QStringLiteral("ssl"), QStringLiteral("certificate"),
          QStringLiteral("证书")},
         QStringLiteral("TLS 连接失败，请检查服务器证书；内网直连可在高级选项中重新识别证书。")},
        {{QStringLiteral("password"), QStringLiteral("authentication")},
         QStringLiteral("认证失败，请核对连接密码。")},
        {{QStringLiteral("host not found"), QStringLiteral("no host online")},
         QStringLiteral("服务器可达，但目标 Host 不在线。请开启服务，或清空 Host ID 后自动发现。")},
        {{QStringLiteral("timed out"), QStringLiteral("timeout"), QStringLiteral("超时")},
         QStringLiteral("连接超时，请检查服务器是否已开启、IP、端口和防火墙。")},
        {{QStringLiteral("host name"), QStringLiteral("hostname"), QStringLiteral("dns")},
         QStringLiteral("无法解析服务器地址，请检查地址和网络。")},
        {{QStringLiteral("connect to the server"), QStringLiteral("offline"),
          QStringLiteral("internet connection"), QStringLiteral("连接服务器"), QStringLiteral("连接到服务器"),
          QStringLiteral("refused")},
         QStringLiteral("无法连接服务器，请检查服务器地址、端口、网络和防火墙。")},
    };
    return groups;
}

} // namespace

QString ConnectionFailure::description(const PlatformError& error) {
    if (error.domain() == directConnectionDomain) {
        if (error.code() == 1) {
            return QStringLiteral(
                "系统为此连接选择了代理，内网直连已拒绝通过代理认证。请检查直连网络是否可达。");
        }
        return QStringLiteral("无法确认内网直连的实际路径，已停止认证。请重新测试连接。");
    }
    if (error.domain() == PlatformError::urlDomain) {
        std::optional<qint64> posixCode;
        if (const PlatformError* underlying = error.underlying();
            underlying && underlying->domain() == PlatformError::posixDomain) {
            posixCode = underlying->code();
        }
        QString suffix = QStringLiteral(" [NSURLErrorDomain/") + QString::number(error.code());
        if (posixCode) {
            suffix += QStringLiteral(" · POSIX ") + QString::number(*posixCode);
        }
        return urlBaseText(error, posixCode) + suffix + QLatin1Char(']');
    }
    if (error.domain() == PlatformError::posixDomain) {
        return QStringLiteral("系统网络连接失败，请检查网络、服务端口及权限。 [NSPOSIXErrorDomain/") +
               QString::number(error.code()) + QLatin1Char(']');
    }
    return QStringLiteral("连接测试失败，未取得网络响应。");
}

QString ConnectionFailure::description(const QString& message) {
    const QString lowered = message.toLower();
    for (const MessageGroup& group : messageGroups()) {
        for (const QString& needle : group.needles) {
            if (lowered.contains(needle)) {
                return group.text;
            }
        }
    }
    return QStringLiteral("连接已断开，请检查服务器和 Host 是否在线。");
}

} // namespace vl
