#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace vltest {

// A test that must break something shared (lock the keyring, lose the session bus) runs as a
// child process of its own test executable, so the tests running beside it never see the damage.
// The child half is an ordinary test that skips itself unless `isChild(role)` holds.
struct ChildResult {
    bool finished = false;
    int exitCode = -1;
    QString output;

    // The child ran exactly one test and it passed.
    bool passed() const;
};

// Runs `test` (a full gtest name) of this executable in a child whose environment is this one's
// with `environment` applied on top and VL_TEST_CHILD set to `role`.
ChildResult runChildTest(const QString& test, const QString& role,
                         const QMap<QString, QString>& environment = {}, int timeoutMs = 120000);

// The same inside a sealed environment of the child's own (scripts/test-env.sh): its own home
// folder, session bus and unlocked keyring; `unset` names variables of this environment the
// child starts without.
ChildResult runChildTestInOwnSession(const QString& test, const QString& role, int timeoutMs = 120000,
                                     const QStringList& unset = {});

// The same with real X windows: the child's widgets are windows on its own Xvfb display (the xcb
// platform, not the offscreen one), so activation, input focus and keys pressed through XTest go
// the way they go on a desktop, and no other test's windows are on that display.
ChildResult runChildTestOnOwnDisplay(const QString& test, const QString& role, int timeoutMs = 300000);

// In the child: whether this process was started for `role`.
bool isChild(const QString& role);

} // namespace vltest
