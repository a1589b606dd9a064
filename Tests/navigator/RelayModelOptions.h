#pragma once

// The options of a model with services on whose one saved, active profile is a test relay: no
// local agents, no refresh tick during a test, a keychain service of its own.
#include "app/ControlCenterModel.h"
#include "platform/UUIDText.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>
#include <QUuid>

inline vl::ControlCenterModel::Options relayModelOptions(const QTemporaryDir& folder,
                                                         vl::UserDefaults& defaults,
                                                         const vl::ConnectionSettings& profile) {
    defaults.setValue("activeMacConnection", vl::UUIDText::string(profile.profileID));
    vl::ControlCenterModel::Options options;
    options.contextPath = folder.filePath("context.json");
    options.startServices = true;
    options.connectionStore =
        vl::MacConnectionStore("dev.vantraloom.test.relay." + QUuid::createUuid().toString());
    options.cliSettingsPath = folder.filePath("settings.json");
    options.defaults = &defaults;
    options.refreshInterval = std::chrono::hours(1);
    options.environment = QMap<QString, QString>();
    options.loadLocalAgents = [] { return QList<vl::AgentRecord>(); };
    options.loadConnections = [profile] { return QList<vl::ConnectionSettings>{profile}; };
    return options;
}
