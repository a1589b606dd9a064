#include "connections/ConnectionFailure.h"

#include "Shared/transport/DirectSocketError.h"

#include <cerrno>
#include <gtest/gtest.h>

using vl::ConnectionFailure;
using vl::PlatformError;

namespace {

const QString unreachable = QStringLiteral("无法到达该地址，请检查网络路由，以及本机防火墙是否放行该地址。");
const QString portText = QStringLiteral("无法连接服务器端口，请检查 IP、端口、服务状态和防火墙。");
const QString noNetwork = QStringLiteral("当前网络不可用。请检查网络连接，以及本机的网络路由和防火墙。");
const QString tcpTimeout = QStringLiteral("TCP 连接超时，目标没有响应，请检查 IP、端口、防火墙和网络路由。");
const QString upgradeTimeout = QStringLiteral(
    "TCP 已连接，但服务端未在时限内完成 WebSocket 握手，请确认端口运行的是 VantraLoom 内网服务。");
const QString twoComputersTimeout = QStringLiteral("连接超时，请检查两台电脑之间的网络、端口和防火墙。");
const QString resolveText = QStringLiteral("无法解析服务器地址，请检查地址和网络。");
const QString tlsText = QStringLiteral("TLS 证书连接失败，内网直连可在高级选项中重新识别证书。");
const QString invalidHttp =
    QStringLiteral("端口返回了无效的 HTTP 响应，请确认地址和端口指向 VantraLoom 内网服务。");
const QString badHandshake =
    QStringLiteral("服务端的 WebSocket 握手响应无效，请确认端口运行的是 VantraLoom 内网服务。");
const QString badData = QStringLiteral("服务端发送了无法处理的 WebSocket 数据，连接已关闭。");
const QString interrupted = QStringLiteral(
    "连接在 WebSocket 握手完成前被中断，请检查服务端状态，以及本机安全或网络过滤软件是否放行 VantraLoom。");
const QString dropped = QStringLiteral("网络连接中途断开，请检查网络和服务端状态。");
const QString cancelledText = QStringLiteral("网络请求被系统取消，请重新测试连接。");
const QString failedText = QStringLiteral("网络请求失败。");

PlatformError urlError(PlatformError::URLErrorCode code, const char* stage = nullptr,
                       std::optional<qint64> status = std::nullopt,
                       std::optional<PlatformError> underlying = std::nullopt) {
    QVariantMap info;
    if (stage) {
        info.insert(vl::DirectSocketError::stageKey, QString::fromLatin1(stage));
    }
    if (status) {
        info.insert(vl::DirectSocketError::httpStatusKey, *status);
    }
    return PlatformError::url(code, info, std::move(underlying));
}

QString suffix(qint64 code, std::optional<int> posix = std::nullopt) {
    return QStringLiteral(" [NSURLErrorDomain/%1").arg(code) +
           (posix ? QStringLiteral(" · POSIX %1").arg(*posix) : QString()) + "]";
}

TEST(ConnectionFailure, ErrorForm) {
    const PlatformError refused = PlatformError::posix(ECONNREFUSED);
    const struct {
        PlatformError error;
        QString text;
    } cases[] = {
        {PlatformError("VantraLoom.DirectConnection", 1),
         QStringLiteral("系统为此连接选择了代理，内网直连已拒绝通过代理认证。请检查直连网络是否可达。")},
        {PlatformError("VantraLoom.DirectConnection", 2),
         QStringLiteral("无法确认内网直连的实际路径，已停止认证。请重新测试连接。")},
        // The POSIX codes are this system's errno values.
        {urlError(PlatformError::cannotConnectToHost, "connect", {}, PlatformError::posix(EHOSTUNREACH)),
         unreachable + suffix(-1004, EHOSTUNREACH)},
        {urlError(PlatformError::cannotConnectToHost, "connect", {}, PlatformError::posix(ENETUNREACH)),
         unreachable + suffix(-1004, ENETUNREACH)},
        {urlError(PlatformError::cannotConnectToHost, "connect", {}, refused),
         portText + suffix(-1004, ECONNREFUSED)},
        {urlError(PlatformError::cannotConnectToHost, nullptr, {},
                  PlatformError("VantraLoom.Resolver", EHOSTUNREACH)),
         portText + suffix(-1004)},
        {urlError(PlatformError::notConnectedToInternet), noNetwork + suffix(-1009)},
        {urlError(PlatformError::dataNotAllowed), noNetwork + suffix(-1020)},
        {urlError(PlatformError::timedOut, "connect"), tcpTimeout + suffix(-1001)},
        {urlError(PlatformError::timedOut, "upgrade"), upgradeTimeout + suffix(-1001)},
        {urlError(PlatformError::timedOut, "resolve"), twoComputersTimeout + suffix(-1001)},
        {urlError(PlatformError::timedOut, "http"), twoComputersTimeout + suffix(-1001)},
        {urlError(PlatformError::timedOut, "Connect"), twoComputersTimeout + suffix(-1001)},
        {urlError(PlatformError::timedOut, nullptr, {}, PlatformError::posix(ETIMEDOUT)),
         twoComputersTimeout + suffix(-1001, ETIMEDOUT)},
        {urlError(PlatformError::cannotFindHost, "resolve"), resolveText + suffix(-1003)},
        {urlError(PlatformError::dnsLookupFailed), resolveText + suffix(-1006)},
        {urlError(PlatformError::secureConnectionFailed), tlsText + suffix(-1200)},
        {urlError(PlatformError::serverCertificateHasBadDate), tlsText + suffix(-1201)},
        {urlError(PlatformError::serverCertificateUntrusted), tlsText + suffix(-1202)},
        {urlError(PlatformError::serverCertificateHasUnknownRoot), tlsText + suffix(-1203)},
        {urlError(PlatformError::serverCertificateNotYetValid), tlsText + suffix(-1204)},
        {urlError(PlatformError::badServerResponse, "http", 404), invalidHttp + suffix(-1011)},
        {urlError(PlatformError::badServerResponse, nullptr, 404),
         QStringLiteral(
             "端口返回 HTTP 404，未接受 WebSocket 连接，请确认地址和端口指向 VantraLoom 内网服务。 "
             "[NSURLErrorDomain/-1011]")},
        {urlError(PlatformError::badServerResponse, "upgrade", 200),
         QStringLiteral(
             "端口返回 HTTP 200，未接受 WebSocket 连接，请确认地址和端口指向 VantraLoom 内网服务。") +
             suffix(-1011)},
        {urlError(PlatformError::badServerResponse, "upgrade", 101), badHandshake + suffix(-1011)},
        {urlError(PlatformError::badServerResponse, "upgrade"), badHandshake + suffix(-1011)},
        {urlError(PlatformError::cannotParseResponse), badData + suffix(-1017)},
        {urlError(PlatformError::cannotDecodeContentData), badData + suffix(-1016)},
        {urlError(PlatformError::dataLengthExceedsMaximum, "open"), badData + suffix(-1103)},
        {urlError(PlatformError::networkConnectionLost, "connect"), interrupted + suffix(-1005)},
        {urlError(PlatformError::networkConnectionLost, "upgrade", {}, PlatformError::posix(ECONNRESET)),
         interrupted + suffix(-1005, ECONNRESET)},
        {urlError(PlatformError::networkConnectionLost, "http"), dropped + suffix(-1005)},
        {urlError(PlatformError::networkConnectionLost), dropped + suffix(-1005)},
        {urlError(PlatformError::cancelled), cancelledText + suffix(-999)},
        {urlError(PlatformError::unknown), QStringLiteral("网络请求失败。 [NSURLErrorDomain/-1]")},
        {urlError(PlatformError::badURL, "resolve"), failedText + suffix(-1000)},
        // The stage and status of any other error do not matter to the table.
        {urlError(PlatformError::cancelled, "upgrade", 404), cancelledText + suffix(-999)},
        {PlatformError::posix(ETIMEDOUT),
         QStringLiteral("系统网络连接失败，请检查网络、服务端口及权限。 [NSPOSIXErrorDomain/%1]")
             .arg(ETIMEDOUT)},
        {PlatformError("VantraLoom.Resolver", 8), QStringLiteral("连接测试失败，未取得网络响应。")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionFailure::description(c.error), c.text)
            << c.error.domain().toStdString() << " " << c.error.code();
    }
}

TEST(ConnectionFailure, ErrorsBuiltByTheSocketLayerMapToTheirStageTexts) {
    using vl::DirectSocketError;
    EXPECT_EQ(ConnectionFailure::description(
                  DirectSocketError::posix(ECONNREFUSED, DirectSocketError::Stage::connect)),
              portText + suffix(-1004, ECONNREFUSED));
    EXPECT_EQ(ConnectionFailure::description(
                  DirectSocketError::ended(std::nullopt, DirectSocketError::Stage::upgrade)),
              interrupted + suffix(-1005));
    // An address without a route points at the routing table and the firewall.
    for (const int code : {EHOSTUNREACH, ENETUNREACH}) {
        EXPECT_EQ(
            ConnectionFailure::description(DirectSocketError::posix(code, DirectSocketError::Stage::connect)),
            unreachable + suffix(-1004, code));
    }
}

TEST(ConnectionFailure, MessageForm) {
    const QString fingerprint =
        QStringLiteral("TLS 指纹不匹配。若服务器重新安装过，请在高级选项中重新识别证书。");
    const QString tls =
        QStringLiteral("TLS 连接失败，请检查服务器证书；内网直连可在高级选项中重新识别证书。");
    const QString auth = QStringLiteral("认证失败，请核对连接密码。");
    const QString hostOffline =
        QStringLiteral("服务器可达，但目标 Host 不在线。请开启服务，或清空 Host ID 后自动发现。");
    const QString timeout = QStringLiteral("连接超时，请检查服务器是否已开启、IP、端口和防火墙。");
    const QString cannotConnect = QStringLiteral("无法连接服务器，请检查服务器地址、端口、网络和防火墙。");
    const QString fallback = QStringLiteral("连接已断开，请检查服务器和 Host 是否在线。");
    const struct {
        QString message;
        QString text;
    } cases[] = {
        {"Authentication failed: TLS fingerprint mismatch", fingerprint},
        {"SSL handshake failed", tls},
        {"bad Certificate", tls},
        {"服务器证书无效", tls},
        {"settlsment", tls}, // a plain substring search: "tls" inside a longer word
        {"Invalid PASSWORD", auth},
        {"authentication required", auth},
        {"no host online (timeout)", hostOffline},
        {"Host not found", hostOffline},
        {"The request timed out.", timeout},
        {"连接超时", timeout},
        {"A server with the specified hostname could not be found.", resolveText},
        {"DNS failure", resolveText},
        {"bad host name", resolveText},
        {"Failed to connect to the server", cannotConnect},
        {"Network offline", cannotConnect},
        {"The Internet connection appears to be offline.", cannotConnect},
        {"Connection refused", cannotConnect},
        {"无法连接服务器", cannotConnect},
        {"无法连接到服务器", cannotConnect},
        {"", fallback},
        {"socket closed", fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionFailure::description(c.message), c.text) << c.message.toStdString();
    }
}

} // namespace
