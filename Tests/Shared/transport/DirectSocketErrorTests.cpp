#include "Shared/transport/DirectSocketError.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>

using vl::DirectSocketError;
using vl::DirectTCPStream;
using vl::PlatformError;
using Stage = DirectSocketError::Stage;

TEST(DirectSocketError, PosixMapsErrnoToURLCodeAndKeepsStageAndCause) {
    const struct {
        int err;
        PlatformError::URLErrorCode code;
    } cases[] = {
        {EADDRNOTAVAIL, PlatformError::cannotConnectToHost},
        {ENETDOWN, PlatformError::cannotConnectToHost},
        {ENETUNREACH, PlatformError::cannotConnectToHost},
        {ECONNREFUSED, PlatformError::cannotConnectToHost},
        {EHOSTDOWN, PlatformError::cannotConnectToHost},
        {EHOSTUNREACH, PlatformError::cannotConnectToHost},
        {ETIMEDOUT, PlatformError::timedOut},
        {ECONNRESET, PlatformError::networkConnectionLost},
        {EPIPE, PlatformError::networkConnectionLost},
    };
    for (const auto& c : cases) {
        const PlatformError e = DirectSocketError::posix(c.err, Stage::upgrade);
        EXPECT_TRUE(e.isURLError(c.code)) << c.err;
        EXPECT_EQ(DirectSocketError::stage(e), QStringLiteral("upgrade"));
        ASSERT_NE(e.underlying(), nullptr);
        EXPECT_EQ(*e.underlying(), PlatformError::posix(c.err));
        EXPECT_EQ(DirectSocketError::httpStatus(e), std::nullopt);
    }
}

TEST(DirectSocketError, EndedMapsPosixCausesAndCallsEverythingElseALostConnection) {
    EXPECT_EQ(DirectSocketError::ended(PlatformError::posix(ECONNRESET), Stage::open),
              DirectSocketError::posix(ECONNRESET, Stage::open));
    for (const std::optional<PlatformError>& cause :
         {std::optional<PlatformError>{}, std::optional(PlatformError::url(PlatformError::timedOut))}) {
        const PlatformError e = DirectSocketError::ended(cause, Stage::http);
        EXPECT_EQ(e, PlatformError::url(PlatformError::networkConnectionLost,
                                        {{DirectSocketError::stageKey, QStringLiteral("http")}}));
    }
}

TEST(DirectSocketError, OpenFailuresBecomeResolveOrConnectErrors) {
    const PlatformError resolve = DirectSocketError::open(DirectTCPStream::OpenFailure::resolve(EAI_NONAME));
    EXPECT_TRUE(resolve.isURLError(PlatformError::cannotFindHost));
    EXPECT_EQ(DirectSocketError::stage(resolve), QStringLiteral("resolve"));
    ASSERT_NE(resolve.underlying(), nullptr);
    EXPECT_EQ(*resolve.underlying(), PlatformError("VantraLoom.Resolver", EAI_NONAME));

    EXPECT_EQ(DirectSocketError::open(DirectTCPStream::OpenFailure::connect(ECONNREFUSED)),
              DirectSocketError::posix(ECONNREFUSED, Stage::connect));
}

TEST(DirectSocketError, ReadersTakeOnlyWellTypedEntries) {
    const PlatformError refused =
        DirectSocketError::make(PlatformError::badServerResponse, Stage::upgrade, 426);
    EXPECT_EQ(DirectSocketError::httpStatus(refused), 426);
    EXPECT_EQ(DirectSocketError::stage(refused), QStringLiteral("upgrade"));

    const PlatformError foreign("Some.TLS", -9800,
                                {{"VantraLoomDirectStage", 3}, {"VantraLoomDirectHTTPStatus", "404"}});
    EXPECT_EQ(DirectSocketError::stage(foreign), std::nullopt);
    EXPECT_EQ(DirectSocketError::httpStatus(foreign), std::nullopt);
    EXPECT_EQ(DirectSocketError::httpStatus(PlatformError("X", 1, {{"VantraLoomDirectHTTPStatus", 200}})),
              200);

    for (Stage s : {Stage::resolve, Stage::connect, Stage::upgrade, Stage::open, Stage::http}) {
        EXPECT_EQ(DirectSocketError::stageFromRaw(DirectSocketError::rawValue(s)), s);
    }
    EXPECT_EQ(DirectSocketError::stageFromRaw("Open"), std::nullopt);
}
