#pragma once

#include <string>
#include <vector>

#include "app/Startup.h"

namespace pyr::app::test {

// The whole start-up with its outside steps replaced by recorders: the threads it starts (which return at once),
// the firewall side's init, start and stop, the manager's creation, the configuration-database client's start and
// the run loop (which returns 7). Steps() holds what was called, in order.
StartupFunctions RecordingStartup();
std::vector<std::string>& Steps();
// Whether the Open vSwitch library had its one set-up (which names it) when the first thread was made.
bool OvsLibrarySetUpBeforeThreads();

// A host root below /tmp made the process's PYR_HOST_ROOT, on a SmartNIC without peers: the host node vertical's
// Init has no provider to ask and returns at once. Empty when it could not be made.
std::string EnterHostRoot();
void LeaveHostRoot(const std::string& root);

}  // namespace pyr::app::test
