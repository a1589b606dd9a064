#include "Support/QtPrinters.h"
#include "platform/PlatformError.h"

#include <cerrno>
#include <gtest/gtest.h>

using vl::PlatformError;
using vl::URLErrorCode;

TEST(PlatformError, DescriptionFollowsTheDomain) {
    EXPECT_EQ(PlatformError::url(URLErrorCode::timedOut).description(), "The request timed out.");
    EXPECT_EQ(PlatformError::url(URLErrorCode::cannotConnectToHost).description(),
              "Could not connect to the server.");
    EXPECT_EQ(PlatformError::url(URLErrorCode::badURL).domain(), "NSURLErrorDomain");
    EXPECT_EQ(PlatformError::url(URLErrorCode::badURL).code(), -1000);
    EXPECT_EQ(PlatformError::posix(ECONNREFUSED).description(),
              QString::fromUtf8("The operation couldn’t be completed. Connection refused"));
    EXPECT_EQ(PlatformError("Other", 7).description(),
              QString::fromUtf8("The operation couldn’t be completed. (Other error 7.)"));
    const PlatformError own("LANConnection", 1, {{PlatformError::localizedDescriptionKey, "own text"}});
    EXPECT_EQ(own.description(), "own text");
    EXPECT_STREQ(own.what(), "own text");
}

TEST(PlatformError, KeepsTheUnderlyingErrorAndComparesDeeply) {
    const auto refused = std::make_shared<const PlatformError>(PlatformError::posix(ECONNREFUSED));
    const PlatformError error = PlatformError::url(URLErrorCode::cannotConnectToHost, {}, refused);
    ASSERT_NE(error.underlying(), nullptr);
    EXPECT_EQ(error.underlying()->code(), ECONNREFUSED);
    EXPECT_TRUE(error.isURLError(URLErrorCode::cannotConnectToHost));
    EXPECT_FALSE(error.isCancellation());
    EXPECT_EQ(error,
              PlatformError::url(URLErrorCode::cannotConnectToHost, {},
                                 std::make_shared<const PlatformError>(PlatformError::posix(ECONNREFUSED))));
    EXPECT_FALSE(error == PlatformError::url(URLErrorCode::cannotConnectToHost));
    EXPECT_TRUE(PlatformError::cancellation().isCancellation());
    EXPECT_FALSE(PlatformError::url(URLErrorCode::cancelled).isCancellation())
        << "a cancelled network task is a URL error, not the caller's cancellation";
}
