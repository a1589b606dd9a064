#include "ModelFixture.h"
#include "app/ModelCLIConnectionSource.h"
#include "cli/CLISettingsView.h"
#include "cli/MacCLIInstaller.h"

TEST(ModelCLIConnectionSource, FollowsTheSelectionAndPairsThroughTheModel) {
    ModelFixture f;
    const ConnectionSettings a = lanProfile("ws://10.0.0.1:9000", "a");
    ControlCenterModel::Options o = f.options();
    o.startServices = false;
    o.profiles = QList<ConnectionSettings>{a};
    ControlCenterModel model(std::move(o));
    vl::ModelCLIConnectionSource source(model);
    QSignalSpy changed(&source, &vl::CLIConnectionSource::activeProfileChanged);
    EXPECT_EQ(source.activeProfile(), std::nullopt);
    model.selectProfile(a.profileID);
    EXPECT_EQ(source.activeProfile(), a);
    EXPECT_GE(changed.count(), 1);

    vl::CLISettingsView page(vl::MacCLIInstaller::shared(), source);
    page.resize(680, 520);
    page.show();
    QApplication::processEvents();
    QDir().mkpath("/work/notes/png");
    page.grab().save("/work/notes/png/settings-cli-page.png");

    const QString code = source.createLocalCLIPairing();
    EXPECT_TRUE(code.startsWith("vl1_"));
    EXPECT_NE(model.activeProfileID(), a.profileID);
}
