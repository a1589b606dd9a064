#pragma once

#include <QDBusConnection>

namespace vltest {

// A D-Bus session daemon of this test process alone, started on first use and ended at exit.
// Test executables run side by side on the one session bus of scripts/test-env.sh, so a test that
// claims a well-known name there (a fake notification server) would race another executable that
// claims it too; on this bus the name is ours, and "no server" really means none.
QString privateBusAddress();

// The address of another private session daemon that starts no service on demand: names that no
// process owns (the accessibility bus, say) are simply missing there.
QString busWithoutServicesAddress();

// A connection of the code under test to the private bus.
QDBusConnection privateBus();

} // namespace vltest
