#pragma once

#include <QString>
#include <QTemporaryDir>

namespace vltest {

// The test command runs every test under a temporary HOME with its own session bus, keyring and
// display; this says whether that environment is present so tests that need it can skip cleanly
// when a single executable is run by hand.
bool hasSessionBus();
bool hasDisplay();

} // namespace vltest
