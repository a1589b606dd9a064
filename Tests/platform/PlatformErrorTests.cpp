#include "platform/PlatformError.h"

#include <cerrno>
#include <gtest/gtest.h>

using vl::PlatformError;

TEST(PlatformError, DescriptionsCarryTheWordsFailureTextsMatchOn) {
    const struct {
        PlatformError::URLErrorCode code;
        const char* fragment;
    } cases[] = {
        {PlatformError::timedOut, "timed out"},
        {PlatformError::cannotFindHost, "hostname"},
        {PlatformError::cannotConnectToHost, "connect to the server"},
        {PlatformError::notConnectedToInternet, "offline"},
        {PlatformError::secureConnectionFailed, "SSL"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(PlatformError::url(c.code).description().contains(QLatin1String(c.fragment))) << c.code;
    }
}

TEST(PlatformError, GivenDescriptionWinsAndUnknownDomainsNameThemselves) {
    const PlatformError given("Custom.Domain", 3,
                              {{PlatformError::localizedDescriptionKey, QStringLiteral("Exactly this")}});
    EXPECT_EQ(given.description(), "Exactly this");
    EXPECT_EQ(PlatformError("VantraLoom.Resolver", 8).description(),
              QStringLiteral("The operation couldn\u2019t be completed. (VantraLoom.Resolver error 8.)"));
    EXPECT_EQ(PlatformError::posix(ECONNREFUSED).description(),
              QStringLiteral("The operation couldn\u2019t be completed. Connection refused"));
    EXPECT_STREQ(given.what(), "Exactly this");
}

TEST(PlatformError, EqualityFollowsUnderlyingErrors) {
    const auto a =
        PlatformError::url(PlatformError::cannotConnectToHost, {{"VantraLoomDirectStage", "connect"}},
                           PlatformError::posix(ECONNREFUSED));
    auto b = a;
    EXPECT_EQ(a, b);
    ASSERT_NE(b.underlying(), nullptr);
    EXPECT_EQ(b.underlying()->code(), ECONNREFUSED);
    EXPECT_FALSE(a == PlatformError::url(PlatformError::cannotConnectToHost,
                                         {{"VantraLoomDirectStage", "connect"}},
                                         PlatformError::posix(ETIMEDOUT)));
    EXPECT_FALSE(
        a == PlatformError::url(PlatformError::cannotConnectToHost, {{"VantraLoomDirectStage", "connect"}}));
}

TEST(PlatformError, CallerCancellationIsNotANetworkError) {
    EXPECT_TRUE(PlatformError::cancellation().isCancellation());
    EXPECT_FALSE(PlatformError::url(PlatformError::cancelled).isCancellation())
        << "a cancelled network task is a URL error, not the caller's cancellation";
}
