#pragma once

#include "core/SerialJobQueue.h"

namespace pyr {

// The process's queue for jobs that wait on the host-firewall command: the refresh of the IPFIX collectors' and
// the flow-analytics broker's ruleset files and the removal of an earlier run's ruleset files. They share one
// queue because they run the same host command and their order across each other must be kept. The command may
// take long or never end, and the threads that need it (the firewall poll thread in an export, the
// configuration-database client in a barrier, the Kafka client's configuration) hold locks that the command
// socket, the pulls and the database client wait for. The queue is never stopped: a job may hang while the
// process exits.
SerialJobQueue& HostFirewallQueue();

}  // namespace pyr
