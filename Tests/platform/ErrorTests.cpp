#include "platform/Error.h"

#include <gtest/gtest.h>

#include <stdexcept>

using vl::Error;

namespace {

// A computed description, as subclasses give.
class CountError : public Error {
public:
    QString description() const override { return QStringLiteral("共 %1 项").arg(3); }
};

TEST(ErrorDescribe, TakesEachKindOfFailuresOwnText) {
    EXPECT_EQ(Error::describe(std::make_exception_ptr(Error(QStringLiteral("无法读取")))),
              QStringLiteral("无法读取"));
    EXPECT_EQ(Error::describe(std::make_exception_ptr(CountError())), QStringLiteral("共 3 项"));
    EXPECT_EQ(Error::describe(std::make_exception_ptr(std::runtime_error("disk full"))),
              QStringLiteral("disk full"));
    EXPECT_EQ(Error::describe(std::make_exception_ptr(42)),
              QStringLiteral("The operation couldn\u2019t be completed."));
}

} // namespace
