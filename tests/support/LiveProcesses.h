#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pyr::test {

// What /proc shows of the processes of this pid namespace, for tests that check what a run left behind. A zombie
// counts as ended.

// The process group of `pid`, or -1 once it has ended.
pid_t ProcessGroupOf(pid_t pid);
// The live processes of the group `pgid`.
std::vector<pid_t> LiveGroupMembers(pid_t pgid);
// The live processes whose command line (its arguments joined by blanks) holds `marker`.
std::vector<pid_t> LiveProcessesWith(const std::string& marker);
// The live children of `pid`, theirs, and so on.
std::vector<pid_t> LiveDescendantsOf(pid_t pid);
// Kills each of `pids`, so that a failing test leaves nothing running.
void KillAll(const std::vector<pid_t>& pids);

}  // namespace pyr::test
