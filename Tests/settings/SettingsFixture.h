#pragma once

// A real model on the test session's keychain (a service of its own), with the settings window's
// stored values in a temporary file.
#include "Support/QtPrinters.h"
#include "app/ControlCenterModel.h"
#include "connections/MacConnectionStore.h"
#include "platform/UserDefaults.h"
#include "settings/ConnectionSettingsView.h"
#include "settings/ConnectionsPage.h"

#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <gtest/gtest.h>

namespace settingstest {

inline constexpr int deadline = 60000;

struct SettingsFixture {
    QTemporaryDir folder;
    vl::UserDefaults defaults{folder.filePath("defaults.ini")};
    QString service =
        QStringLiteral("dev.vantraloom.test.settings.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::unique_ptr<vl::ControlCenterModel> model;
    int applied = 0;
    bool removalShown = false;
    std::optional<QString> chosenFile;

    vl::ControlCenterModel::Options modelOptions() {
        vl::ControlCenterModel::Options o;
        o.contextPath = folder.filePath("context.json");
        o.connectionStore = vl::MacConnectionStore(service);
        o.cliSettingsPath = folder.filePath("settings.json");
        o.defaults = &defaults;
        o.environment = QMap<QString, QString>();
        o.loadLocalAgents = [] { return QList<vl::AgentRecord>(); };
        return o;
    }

    // The model with the saved profiles read from the keychain; waits for the read.
    void start() {
        model = std::make_unique<vl::ControlCenterModel>(modelOptions());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->loadingConnections(); }, deadline));
    }

    // The model while its read of the saved profiles waits for the returned promise.
    std::promise<void> startLoading() {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto options = modelOptions();
        options.loadConnections = [released] {
            released.wait();
            return QList<vl::ConnectionSettings>();
        };
        model = std::make_unique<vl::ControlCenterModel>(std::move(options));
        return release;
    }

    ~SettingsFixture() {
        if (!model)
            return;
        const QList<vl::ConnectionSettings> profiles = model->profiles();
        for (const vl::ConnectionSettings& profile : profiles) {
            try {
                model->removeProfile(profile.profileID);
            } catch (...) {
            }
        }
    }

    vl::ConnectionsPage::Options pageOptions() {
        vl::ConnectionsPage::Options o;
        o.defaults = &defaults;
        o.applySessionWindowMode = [this] { ++applied; };
        o.presentRemoval = [this](QWidget*) { removalShown = true; };
        o.chooseFile = [this](QWidget*) { return chosenFile; };
        o.test.handshakeDeadline = std::chrono::seconds(10);
        o.test.record = [](const QString&, const vl::AppDiagnostics::Fields&) {};
        return o;
    }
};

} // namespace settingstest
