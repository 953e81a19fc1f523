/*
 * Emulates a stack-selection socket option by remembering which stack was chosen for a descriptor,
 * and passes other options to the system. Setting checks the name against the simulated host;
 * reading back checks the descriptor's inode and the host again. One mutex guards the selections
 * and the test faults.
 */
#include "platform/netstack/NetStack.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/sim/SimHost.h"

namespace pyr::netstack {
namespace {

struct Selection {
    ino_t inode;
    std::string stack;
};

std::mutex mutex;
FaultsForTest faults;
// By descriptor; the inode tells a later socket on a reused descriptor apart, so the table stays bounded by the
// descriptors ever selected.
std::map<int, Selection> selections;

bool SocketInode(int fd, ino_t& inode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    inode = st.st_ino;
    return true;
}

bool HostHasStack(const std::string& name) {
    sim::NetworkStackState state = sim::SimHost::Instance().NetworkStacks();
    return state.stacks.count(name) != 0;
}

}  // namespace

int SetSockOpt(int fd, int level, int option, const void* value, socklen_t length) {
    if (level != kStackOptionLevel || option != kStackOption) {
        return setsockopt(fd, level, option, value, length);
    }
    ino_t inode;
    // A bad descriptor fails here with the errno fstat left.
    if (!SocketInode(fd, inode)) return -1;
    std::string name(static_cast<const char*>(value), value == nullptr ? 0 : length);
    // A refused name leaves an earlier selection in place.
    if (!HostHasStack(name)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    selections[fd] = Selection{inode, name};
    return 0;
}

int GetSockOpt(int fd, int level, int option, void* value, socklen_t* length) {
    if (level != kStackOptionLevel || option != kStackOption) {
        return getsockopt(fd, level, option, value, length);
    }
    ino_t inode;
    if (!SocketInode(fd, inode)) return -1;
    std::string name = kDefaultStack;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (faults.failReadBack) {
            errno = ENOBUFS;
            return -1;
        }
        auto it = selections.find(fd);
        // An entry whose inode differs belongs to an earlier socket on this descriptor number, so
        // it is ignored.
        if (it != selections.end() && it->second.inode == inode) name = it->second.stack;
    }
    // The host may have lost the stack since it was selected.
    if (name != kDefaultStack && !HostHasStack(name)) name = kDefaultStack;
    if (value == nullptr || length == nullptr || *length == 0) {
        errno = EINVAL;
        return -1;
    }
    socklen_t size = static_cast<socklen_t>(name.size() + 1);
    // A short buffer gets a cut but still terminated name: the default needs 18 bytes, and a
    // length of 5 yields "defa" plus the NUL. The length handed back is the cut size.
    if (size > *length) size = *length;
    std::memcpy(value, name.c_str(), size);
    static_cast<char*>(value)[size - 1] = '\0';
    *length = size;
    return 0;
}

int Socket(int domain, int type, int protocol) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (faults.failSocket) {
            errno = EMFILE;
            return -1;
        }
    }
    return socket(domain, type, protocol);
}

void SetFaultsForTest(const FaultsForTest& newFaults) {
    std::lock_guard<std::mutex> lock(mutex);
    faults = newFaults;
}

}  // namespace pyr::netstack
