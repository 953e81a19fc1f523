#pragma once

#include <functional>

namespace pyr::ipfix {

// Runs jobs that wait on an outside command (the host-firewall refresh of the collectors' and the flow-analytics
// broker's ruleset files, the removal of an earlier run's ruleset files) one after another, in the order posted,
// on a thread of its own. The command may take long or never end, and the threads that need it (the firewall poll
// thread in an export, the configuration-database client in a barrier, the Kafka client's configuration) hold
// locks that the command socket, the pulls and the database client wait for. The thread starts with the
// first job and is never stopped: a job may hang while the process exits.
class IpfixCommandQueue {
public:
    static void Post(std::function<void()> job);
    // Returns once every job posted before the call, and every job those posted, has ended.
    static void WaitUntilIdleForTest();
};

}  // namespace pyr::ipfix
