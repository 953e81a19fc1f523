/*
 * Moves the process into its own network namespace and changes its loopback interface through
 * ioctl calls on a short-lived datagram socket. EnterPrivateNetwork comes first, as the address
 * functions act on whatever namespace the caller is in.
 */
#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pyr::test {

bool EnterPrivateNetwork() {
    // The first try needs the privilege to make a network namespace; the second adds a user
    // namespace, in which the process holds that right.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // The flags were read first so that setting IFF_UP leaves the others as they were.
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

namespace {

// SIOCSIFADDR on the label adds the address; taking the label down removes it.
bool SetLoopbackAddress(bool add) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
    bool done;
    if (add) {
        auto* address = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(0x7F000002);
        done = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    } else {
        done = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags &= ~IFF_UP;
        done = done && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return done;
}

}  // namespace

bool AddLoopbackAddress() { return SetLoopbackAddress(true); }

bool RemoveLoopbackAddress() { return SetLoopbackAddress(false); }

}  // namespace pyr::test
