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

// Makes the library safe to use in this daemon, once a process (later calls return at once); every user of its
// control socket, client or poll loop calls it first (its JSON values need none of it). The first call comes while
// the process has no other thread, as the library's fatal-signal module insists: the daemon's start-up makes it
// before any. It switches the library's log module off everywhere (it would write to standard error and reopen
// syslog with a facility of its own; its failures reach us through return codes); gives it the process's program
// name (the base name of argv[0]), which its messages to standard error begin with; and initialises its
// fatal-signal module with the signals it traps blocked, their dispositions put back before they are unblocked:
// SIGTERM, SIGINT, SIGHUP and SIGALRM stay the daemon's (its handler or the default action), are never re-raised
// from poll_block with the default action, and one that arrives meanwhile reaches them, not the library.
void InitOvsLibrary();

// Runs `hook` inside the set-up's signal window: after the library has installed its own handlers and before the
// daemon's dispositions are back. Null (the default) runs nothing.
void SetSignalWindowHookForTest(void (*hook)());

// The library initialises its own state lazily on first use, without telling the sanitizers or guarding a first
// use from two threads at once: a caller whose library calls may run beside another thread's makes them one at a
// time under this mutex, and never holds it across a wait for a peer (poll_block's state is the calling thread's
// own). Never destroyed: detached threads may hold it until the process ends.
std::mutex& LibraryMutex();

}  // namespace pyr::ovs
