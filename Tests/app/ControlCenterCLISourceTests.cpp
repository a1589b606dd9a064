#include "app/ControlCenterCLISource.h"

#include "ModelFixture.h"

#include <gtest/gtest.h>

using namespace modeltest;

namespace {

TEST(ControlCenterCLISource, FollowsTheActiveProfileAndPairsThroughTheModel) {
    ModelFixture f;
    const ConnectionSettings profile = lanProfile(f.server.url(), "h1");
    ControlCenterModel::Options options = f.options();
    options.startServices = false;
    f.start({profile}, std::move(options));
    vl::ControlCenterCLISource source(*f.model);
    int changes = 0;
    QObject::connect(&source, &vl::CLIConnectionSource::activeProfileChanged, [&] { ++changes; });
    ASSERT_TRUE(source.activeProfile());
    EXPECT_EQ(source.activeProfile()->profileID, profile.profileID);

    f.model->selectProfile(std::nullopt);
    EXPECT_GE(changes, 1);
    EXPECT_FALSE(source.activeProfile());
    source.exportCLIConnection();

    const QString code = source.createLocalCLIPairing();
    EXPECT_TRUE(code.startsWith("vl1_"));
    ASSERT_TRUE(source.activeProfile());
    EXPECT_GE(changes, 2);
}

} // namespace
