/*
 * Answers questions about running processes by reading /proc afresh on each call. LiveWhere walks
 * the numeric entries, drops the ended processes and hands the others to a predicate, which is
 * where the group, command line and descendant searches differ. A process may end between two
 * reads, so an unreadable stat counts as ended, and a result is a snapshot that may be out of date
 * when the caller uses it.
 */
#include "LiveProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace pyr::test {
namespace {

struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t pgid = -1;
};

// A file of /proc/<pid>, empty once the process has gone (a stream would throw on a read that fails).
std::string ReadProcFile(pid_t pid, const char* name) {
    std::string text;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// The state and group of /proc/<pid>/stat; the fields after the name, which may hold blanks and parentheses.
bool ReadStat(pid_t pid, ProcessStat& stat) {
    const std::string text = ReadProcFile(pid, "stat");
    // The last parenthesis ends the name: "7 (a) b) S 1 7" leaves " S 1 7", read as state S,
    // parent 1 and group 7.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    return static_cast<bool>(fields >> stat.state >> stat.parent >> stat.pgid);
}

bool Live(pid_t pid, ProcessStat& stat) { return ReadStat(pid, stat) && stat.state != 'Z' && stat.state != 'X'; }

std::string CommandLine(pid_t pid) {
    std::string text = ReadProcFile(pid, "cmdline");
    for (char& c : text) {
        // The arguments in cmdline are separated by NUL bytes; as blanks they let a marker span
        // two arguments.
        if (c == '\0') c = ' ';
    }
    return text;
}

std::vector<pid_t> LiveWhere(const std::function<bool(pid_t, const ProcessStat&)>& wanted) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        ProcessStat stat;
        // Names such as "self" give 0 and "12x" leaves text after the number, so neither is taken
        // for a process.
        if (pid > 0 && *end == '\0' && Live(static_cast<pid_t>(pid), stat) && wanted(static_cast<pid_t>(pid), stat)) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

pid_t ProcessGroupOf(pid_t pid) {
    ProcessStat stat;
    return Live(pid, stat) ? stat.pgid : -1;
}

std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
    return LiveWhere([pgid](pid_t, const ProcessStat& stat) { return stat.pgid == pgid; });
}

std::vector<pid_t> LiveProcessesWith(const std::string& marker) {
    return LiveWhere([&marker](pid_t pid, const ProcessStat&) {
        // The searching process is left out, since its own command line may hold the marker.
        return pid != getpid() && CommandLine(pid).find(marker) != std::string::npos;
    });
}

std::vector<pid_t> LiveDescendantsOf(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{pid};
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        // Each parent takes a new scan of /proc. A process whose own parent has ended belongs to
        // another parent by then, so the walk can miss it.
        for (pid_t child : LiveWhere([parent](pid_t, const ProcessStat& stat) { return stat.parent == parent; })) {
            found.push_back(child);
            parents.push_back(child);
        }
    }
    return found;
}

void KillAll(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

}  // namespace pyr::test
