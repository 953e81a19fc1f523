#pragma once

#include <mutex>

#include "core/ovs/OvsJson.h"

// The Open vSwitch library's interfaces the daemon calls. Its headers are C and carry no linkage guards
// of their own (config.h must come first).
extern "C" {
#include "config.h"
}
// Its C++ part must stay outside the C linkage; it gives its functions that linkage itself.
#include "lib/util.h"
extern "C" {
#include "lib/fatal-signal.h"
#include "lib/jsonrpc.h"
#include "lib/socket-util.h"
#include "lib/stream.h"
#include "lib/timeval.h"
#include "lib/unixctl.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "openvswitch/vlog.h"
}

namespace pyr::ovs {

// Makes the library safe to use in this daemon, once, on the main thread before other threads start (its
// fatal-signal module insists on that): its log module is switched off everywhere (it would write to standard
// error and reopen syslog with a facility of its own; its failures reach us through return codes), and its
// fatal-signal module is initialised with every signal's disposition put back afterwards, so that SIGTERM,
// SIGINT, SIGHUP and SIGALRM stay the daemon's and are never re-raised from poll_block with the default action.
void InitOvsLibrary();

// The library initialises its own state lazily on first use, without telling the sanitizers or guarding a first
// use from two threads at once: a caller whose library calls may run beside another thread's makes them one at a
// time under this mutex, and never holds it across a wait for a peer (poll_block's state is the calling thread's
// own). Never destroyed: detached threads may hold it until the process ends.
std::mutex& LibraryMutex();

}  // namespace pyr::ovs
